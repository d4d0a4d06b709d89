"""What the Python test runners share: lines printed at once, loopback ports
and the processes they start, each stopped by its own id. Standard library
only."""
import socket
import subprocess
import time


def log(text):
    print(text, flush=True)


def portTaken(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=1):
            return True
    except OSError:
        return False


def waitForFreePorts(ports, deadline):
    """False when one of ports is still taken at deadline (time.monotonic())."""
    announced = False
    while any(portTaken(p) for p in ports):
        if time.monotonic() > deadline:
            return False
        if not announced:
            log('waiting for ports %s to be free (another run uses them)' % ', '.join(map(str, ports)))
            announced = True
        time.sleep(2)
    return True


def stopProcess(child):
    """Ends child (a Popen) if it still runs: asked first, killed after 10 s."""
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
