"""`karbex passwd` and `karbex trigger` at a terminal: what is typed is not echoed, `karbex
passwd` asks twice and refuses two different answers, an empty password is refused, and
an interrupt at the prompt leaves the terminal echoing again.

Usage: password_prompt_e2e.py KARBEX
"""
import fcntl
import os
import signal
import subprocess
import sys
import termios
import time


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def echoing(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def at_terminal(argv):
    """Starts argv with a new pseudo-terminal as its controlling terminal."""
    master, slave = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    env = dict(os.environ)
    env.pop("KARBEX_PASSWORD", None)
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal,
                            env=env, close_fds=True)
    return proc, master, slave


def read_until(master, marker):
    seen = b""
    while marker not in seen:
        chunk = os.read(master, 1024)
        check(chunk, "terminal closed before %r; saw %r" % (marker, seen))
        seen += chunk
    return seen


def wait_echo_off(slave, proc):
    while echoing(slave):
        check(proc.poll() is None, "ended before it read the password")
        time.sleep(0.005)  # a poll interval, not a limit


def main():
    karbex = sys.argv[1]
    for argv in ([karbex, "passwd"], [karbex, "trigger", "--port", "1", "--user", "u"]):
        # Typed text is not echoed, and the terminal echoes again afterwards.
        proc, master, slave = at_terminal(argv)
        read_until(master, b"assword")
        wait_echo_off(slave, proc)
        os.write(master, b"typed secret\n")
        if argv[1] == "passwd":
            read_until(master, b"Again")
            wait_echo_off(slave, proc)
            os.write(master, b"typed secret\n")
            out = read_until(master, b"$argon2id$")
            check(b"typed secret" not in out, "the password was echoed: %r" % out)
        proc.wait()
        check(echoing(slave), "%s left the terminal without echo" % argv[1])
        os.close(master)
        os.close(slave)

        # An interrupt at the prompt ends the program and gives the echo back.
        proc, master, slave = at_terminal(argv)
        read_until(master, b"assword")
        wait_echo_off(slave, proc)
        os.write(master, b"\x03")  # Ctrl-C: the terminal sends an interrupt
        rc = proc.wait()
        check(rc == -signal.SIGINT, "%s: interrupted, exit %r" % (argv[1], rc))
        check(echoing(slave), "%s interrupted at the prompt left the terminal without echo" % argv[1])
        os.close(master)
        os.close(slave)
    # passwd: two different answers at the terminal, or an empty line anywhere, are refused.
    proc, master, slave = at_terminal([karbex, "passwd"])
    read_until(master, b"assword")
    wait_echo_off(slave, proc)
    os.write(master, b"first try\n")
    read_until(master, b"Again")
    wait_echo_off(slave, proc)
    os.write(master, b"first tyr\n")
    out = read_until(master, b"differ")
    check(proc.wait() == 1, "passwd with two different answers: exit %r" % proc.returncode)
    check(b"argon2" not in out, "a hash was printed: %r" % out)
    os.close(master)
    os.close(slave)
    for given in (b"\n", b"\r\n"[1:]):
        run = subprocess.run([karbex, "passwd"], input=given, capture_output=True, timeout=60)
        check(run.returncode == 1 and run.stdout == b"", "empty password: exit %d, %r" % (run.returncode, run.stdout))
        check(run.stderr == b"karbex passwd: an empty password is refused\n", run.stderr)
    print("ok")


if __name__ == "__main__":
    main()
