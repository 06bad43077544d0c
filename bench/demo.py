"""Demonstration: import quorbelin and show its classes."""
import inspect

import quorbelin

for cls in (quorbelin.KDTree, quorbelin.DynamicKDTree):
    print(f"{cls.__name__}{inspect.signature(cls)}")
    for name, member in vars(cls).items():
        if callable(member) and not name.startswith("_"):
            print(f"  .{name}{inspect.signature(member)}")
