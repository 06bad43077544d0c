import sys
import threading
import time

import pytest


@pytest.fixture
def steps_of_another_thread():
    """Run `call` here and count the steps a second Python thread makes meanwhile.

    The switch interval is raised so far that the second thread can only get
    the interpreter lock when this thread gives it up; any step counted while
    `call` runs therefore shows that `call` released the lock.
    """

    def run(call):
        counter = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                counter[0] += 1
                time.sleep(1e-4)  # hands the lock back between steps

        old = sys.getswitchinterval()
        worker = threading.Thread(target=count, daemon=True)
        sys.setswitchinterval(100.0)
        try:
            worker.start()
            before = counter[0]
            result = call()
            after = counter[0]
        finally:
            stop.set()
            worker.join()
            sys.setswitchinterval(old)
        return after - before, result

    return run
