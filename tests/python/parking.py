"""Holding a real call inside its lock-released section, so that a test can
look at the world while the call is certainly in progress, whatever the
scheduler does.

The hook lives in the test extension, so the call must go through that
module's own copy of the classes (`KDTree`, `DynamicKDTree` below): the same
code as quorbelin's, compiled into the module that can park it.
"""

import threading

import _quorbelin_testing as testing

KDTree = testing.tree_class("KDTree")
DynamicKDTree = testing.tree_class("DynamicKDTree")

# Generous: only a broken call waits this long, a working one parks at once.
TIMEOUT = 60.0


class Parked:
    """`with Parked(call) as parked:` runs `call` on a new thread and holds it
    inside its first section without the interpreter lock until the block
    ends; later sections, on any thread, run through.

    Entering fails if the call never gets there. After the block,
    `parked.held_throughout` tells whether the thread was still parked when it
    was let go: since this thread ran Python inside the block, that proves the
    call had released the interpreter lock. `parked.result()` returns what the
    call returned or raises what it raised.
    """

    def __init__(self, call):
        self._call = call
        self._outcome = {}
        self._thread = threading.Thread(target=self._run)
        self.held_throughout = None

    def _run(self):
        try:
            self._outcome["result"] = self._call()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            self._outcome["error"] = error

    def __enter__(self):
        testing.park_released_sections(1)
        self._thread.start()
        try:
            parked = 0
            for _ in range(int(TIMEOUT / 0.05)):
                parked = testing.wait_parked(1, 0.05)
                if parked or not self._thread.is_alive():
                    break
            assert parked == 1, f"the call never released the interpreter lock: {self._outcome}"
        except BaseException:
            self._let_go()
            raise
        return self

    def __exit__(self, *exc_info):
        self._let_go()
        return False

    def _let_go(self):
        self.held_throughout = testing.release_parked() == 1
        self._thread.join()

    def result(self):
        if "error" in self._outcome:
            raise self._outcome["error"]
        return self._outcome["result"]
