"""How a test server started by a test program announces its port and ends
with that program."""


def exit_with_parent(port_file=None):
    """Ends the server when the test program that started it is gone. A
    server started with a port file (by a program under Wine, which starts
    host programs detached from itself) ends instead when the file has been
    removed, and after ten minutes at the latest."""
    import os
    import threading
    import time

    parent = os.getppid()
    deadline = time.monotonic() + 600

    def watch():
        while True:
            if port_file:
                if not os.path.exists(port_file) or time.monotonic() > deadline:
                    break
            elif os.getppid() != parent:
                break
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def announce(port, port_file):
    """Prints the port, and with a port file (for a starter that cannot read
    the server's output) writes it there whole, through a rename."""
    import os

    print(port, flush=True)
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(port_file + ".tmp", port_file)
