import quorbelin


def test_module_imports_with_empty_docstring():
    assert quorbelin.__doc__ == ""
