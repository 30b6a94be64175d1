#!/usr/bin/env python3
"""Runs every example of the README against the simulators, so a README that drifts fails.

The README is written for a checkout after `./run demo`: its commands name build/release/... and
demo/... relative to the checkout. Each block runs in a fresh folder that looks like one: build/release
is the build under test, demo/ the checkout's, so the files the examples write stay out of the tree.

Inside a fenced block, line by line:
  - the first block is the build itself (`./run demo`, `./run test`): it must be exactly those two
    commands, and the README must begin with it; it is not run (this test runs inside that build);
  - a block whose info string is `text` lists lines that the output of the block before it holds
    (a line's leading time stamp, such as "   1234.5 ", is not compared);
  - a block right after the line "<!-- not run by the README test: WHY -->" is skipped (a real cable);
  - `cable-sim ...` and `asciican-sim ...` start the simulator in the background, given a link of its
    own in this run's folder (`--link`, added here); that link takes the place of /dev/pts/N in the
    lines after it, so a line run after the adapter was pulled out (the link goes with it) finds no
    terminal, never another program's that got the same number since. In the output blocks after it
    /dev/pts/N stands for either: the terminal's path (as the simulator prints it) or the link (as
    plughost prints the port it was given). The next simulator line or the block's end closes its
    input, which stops it, and it must then end with status 0;
  - `export NAME=VALUE` and `cd` stay in force for the block's later lines and later blocks;
  - a line that ends with the comment "# then type:" runs at a terminal of its own (a pseudo-terminal
    as its standard input and output): the block's lines after it, up to the line "Ctrl-D", are typed
    there one after the other, then Ctrl-D;
  - every other line runs in bash and must end with status 0, or with the status N that a comment
    "# exit status N" at its end names.
"""
import argparse
import os
import pty
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

COMMAND_TIMEOUT = 120  # seconds, for one example line on a loaded machine
SIMULATORS = ("cable-sim", "asciican-sim")
SKIP_MARK = re.compile(r"<!--\s*not run by the README test:.*-->")
EXIT_STATUS = re.compile(r"#.*exit status (\d+)\s*$")
TYPED = re.compile(r"#\s*then type:\s*$")
CTRL_D = "Ctrl-D"
STAMP = re.compile(r"^\s*\d+(\.\d+)?\s+")


class Failure(Exception):
    pass


def blocks(readme_text):
    """(line number, info string, lines, skipped) of every fenced block."""
    result = []
    lines = readme_text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, info = i + 1, m.group(1)
        previous = next((l for l in reversed(lines[:i]) if l.strip()), "")
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise Failure("README.md:%d: a block that never ends" % start)
        result.append((start, info, body, bool(SKIP_MARK.search(previous))))
        i += 1
    return result


class Simulator:
    def __init__(self, line, env, cwd, where, link):
        self.line, self.where, self.link = line, where, link
        # Right after the program's name, so that a comment at the line's end stays one.
        command = re.sub(r"^(\s*\S+)", lambda m: m.group(1) + " --link " + shlex.quote(link), line, count=1)
        self.proc = subprocess.Popen(["bash", "-c", "exec " + command], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.first = self._first_line()
        if not self.first.startswith("/dev/"):
            rest = self.stop(check=False)
            raise Failure("%s: %s printed %r instead of its terminal's path\n%s" % (where, line, self.first, rest))
        self.path = self.first.strip()

    def _first_line(self):
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()))
        reader.start()
        reader.join(30)
        return got[0] if got else ""

    def stop(self, check=True):
        # communicate() closes its input, which stops it.
        try:
            rest, _ = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
            raise Failure("%s: %s did not stop when its input closed" % (self.where, self.line))
        if check and self.proc.returncode != 0:
            raise Failure("%s: %s ended with status %d:\n%s" % (self.where, self.line, self.proc.returncode, rest))
        return rest


class Runner:
    def __init__(self, root, build, work):
        self.work = work
        os.makedirs(os.path.join(work, "build"))
        os.symlink(os.path.abspath(build), os.path.join(work, "build", "release"))
        os.symlink(os.path.join(root, "demo"), os.path.join(work, "demo"))
        self.cwd = work
        self.env = dict(os.environ)
        # The examples' settings and the port-check daemon's folder stay in this run's own folder.
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(work, sub)
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        self.sim = None
        self.outputs = []  # output of the block just run
        self.verbose = False
        self.last_pty = None  # the last simulator's terminal and its link, for /dev/pts/N in expected output
        self.last_link = None
        self.links = 0  # simulators started, for a fresh link name each

    def run_block(self, start, lines):
        self.outputs = []
        self.last_pty = self.last_link = None
        try:
            n = 0
            while n < len(lines):
                where = "README.md:%d" % (start + n + 1)
                line = lines[n].strip()
                n += 1
                if not line or line.startswith("#"):
                    continue
                if TYPED.search(line):
                    typed = []
                    while n < len(lines) and lines[n].strip() != CTRL_D:
                        typed.append(lines[n].strip())
                        n += 1
                    if n == len(lines):
                        raise Failure("%s: the lines typed at it end with no %s" % (where, CTRL_D))
                    n += 1
                    self.run_line(line, where, typed)
                    continue
                self.run_line(line, where)
        finally:
            if self.sim:
                sim, self.sim = self.sim, None
                self.outputs.append(sim.stop())

    def run_line(self, line, where, typed=None):
        if self.sim:
            line = line.replace("/dev/pts/N", self.sim.link)
        elif "/dev/pts/N" in line:
            raise Failure("%s: /dev/pts/N with no simulator started before it" % where)
        word = shlex.split(line, comments=True)[0] if shlex.split(line, comments=True) else ""
        if word in SIMULATORS:
            if self.sim:
                sim, self.sim = self.sim, None
                self.outputs.append(sim.stop())
            self.links += 1
            self.sim = Simulator(line, self.env, self.cwd, where, os.path.join(self.work, "adapter-%d" % self.links))
            self.last_pty, self.last_link = self.sim.path, self.sim.link
            return
        if word in ("export", "cd"):
            self.keep_state(line, where)
            return
        m = EXIT_STATUS.search(line)
        expected = int(m.group(1)) if m else 0
        if typed is not None:
            self.run_at_terminal(line, where, typed, expected)
            return
        try:
            done = subprocess.run(["bash", "-c", line], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  errors="replace", timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("%s: %s did not end within %d s" % (where, line, COMMAND_TIMEOUT))
        self.outputs.append(done.stdout)
        if self.verbose:
            print("%s: %s -> status %d\n%s" % (where, line, done.returncode, done.stdout), flush=True)
        if done.returncode != expected:
            raise Failure("%s: %s\n  ended with status %d, the README says %d; its output:\n%s" %
                          (where, line, done.returncode, expected, done.stdout))

    def run_at_terminal(self, line, where, typed, expected):
        """The line with a pseudo-terminal as its standard input and output; the typed lines, then
        Ctrl-D, are written to it, and all it shows is read as it comes."""
        master, slave = pty.openpty()
        proc = subprocess.Popen(["bash", "-c", line], cwd=self.cwd, env=self.env, stdin=slave, stdout=slave,
                                stderr=slave)
        os.close(slave)
        shown = []

        def read():
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO once the last holder of the terminal has gone
                    break
                if not chunk:
                    break
                shown.append(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        for text in typed:
            os.write(master, (text + "\n").encode())
        os.write(master, b"\x04")
        try:
            proc.wait(timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise Failure("%s: %s did not end within %d s of its Ctrl-D" % (where, line, COMMAND_TIMEOUT))
        finally:
            reader.join(30)
            os.close(master)
        output = b"".join(shown).decode(errors="replace").replace("\r\n", "\n")
        self.outputs.append(output)
        if self.verbose:
            print("%s: %s (typed at) -> status %d\n%s" % (where, line, proc.returncode, output), flush=True)
        if proc.returncode != expected:
            raise Failure("%s: %s\n  ended with status %d, the README says %d; its output:\n%s" %
                          (where, line, proc.returncode, expected, output))

    def keep_state(self, line, where):
        script = line + ' && pwd && env -0'
        done = subprocess.run(["bash", "-c", script], cwd=self.cwd, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=COMMAND_TIMEOUT)
        if done.returncode != 0:
            raise Failure("%s: %s failed: %s" % (where, line, done.stderr))
        cwd, _, env = done.stdout.partition("\n")
        self.cwd = cwd
        self.env = dict(item.split("=", 1) for item in env.split("\0") if "=" in item)

    def check_output(self, start, expected_lines):
        said = [STAMP.sub("", l) for out in self.outputs for l in out.split("\n")]
        for n, want in enumerate(expected_lines):
            want = STAMP.sub("", want.rstrip())
            wants = [want]
            if self.last_pty and "/dev/pts/N" in want:
                wants = [want.replace("/dev/pts/N", path) for path in (self.last_pty, self.last_link)]
            if want and not any(w in l for w in wants for l in said):
                raise Failure("README.md:%d: no output line holds %s; the output was:\n%s" %
                              (start + n + 1, " or ".join(repr(w) for w in wants), "\n".join(self.outputs)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--root", required=True, help="the checkout (for demo/)")
    parser.add_argument("--build", required=True, help="the build under test, in place of build/release")
    parser.add_argument("--verbose", action="store_true", help="print every line's status and output")
    args = parser.parse_args()

    with open(args.readme, encoding="utf-8") as f:
        text = f.read()
    work = tempfile.mkdtemp(prefix="readme-examples-")
    try:
        found = blocks(text)
        if not found or not text.startswith("```\n") or found[0][2] != ["./run demo", "./run test"]:
            raise Failure("README.md must begin with a block of exactly the two commands ./run demo and ./run test")
        runner = Runner(os.path.abspath(args.root), args.build, work)
        runner.verbose = args.verbose
        ran = 0
        last_ran = False
        for start, info, lines, skipped in found[1:]:
            if info == "text":
                if last_ran:
                    runner.check_output(start, lines)
                continue
            last_ran = not skipped
            if skipped:
                print("README.md:%d: skipped (marked as not run)" % start)
                continue
            print("README.md:%d: running %d lines" % (start, len([l for l in lines if l.strip()])), flush=True)
            runner.run_block(start, lines)
            ran += 1
        print("README examples: %d blocks ran" % ran)
        return 0
    except Failure as e:
        print("README examples: " + str(e), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
