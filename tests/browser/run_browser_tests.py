#!/usr/bin/env python3
"""The API as headless Chromium sees it from a page on another origin.

Starts the fake upstream on 22346 and quenvar_fixture on 22345, serves the
source tree from a third loopback port, and loads pages there:
  - tests/browser/cors_page.html, which calls the API with fetch and writes
    one line per check (the CORS policy, the search and detail chains);
  - examples/index.html with a search run on load, which must show the
    analysis reply;
then stops the upstream and loads both again for the error bodies.
With --screenshot FILE it also saves the example page after a search.

Exit status 0 when every check passed, 1 otherwise, 77 (skipped) without
Chromium. Waits up to 10 minutes for ports 22345 and 22346 to be free, since
other test runs on this machine use them; stops only what it started.
Standard library only.
"""
import argparse
import html
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from loopback_processes import log, portTaken, stopProcess, waitForFreePorts  # noqa: E402

SKIPPED = 77
API_PORT = 22345
UPSTREAM_PORT = 22346
PORT_WAIT_SECONDS = 600
CHROMIUM_SECONDS = 90
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD_DIR = os.path.join(SOURCE_DIR, 'build', 'linux')


class processes:
    """The processes this run started, each stopped by its own id."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, **kwargs)
        self.started.append(child)
        return child

    def stop(self, child):
        stopProcess(child)
        if child in self.started:
            self.started.remove(child)

    def stopAll(self):
        for child in reversed(list(self.started)):
            self.stop(child)


def startUpstream(procs, program, caDir):
    """The fake upstream on 22346, or None when it could not listen there."""
    child = procs.start([program, '--https-port', str(UPSTREAM_PORT), '--cert-dir', caDir],
                        stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline()  # "https <port> http <port>", or EOF when it failed
    if not line.startswith('https %d ' % UPSTREAM_PORT):
        procs.stop(child)
        return None
    return child


def helloAnswers():
    try:
        with urllib.request.urlopen('http://127.0.0.1:%d/hello' % API_PORT, timeout=2) as reply:
            return reply.status == 200
    except OSError:
        return False


def startFixture(procs, program, errFile):
    """quenvar_fixture serving 22345, or None when another program won the port."""
    with open(errFile, 'w') as err:
        child = procs.start([program], stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 30
    while not helloAnswers():
        if child.poll() is not None or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    time.sleep(0.5)  # a lost bind is reported right after the start lines
    with open(errFile) as err:
        lines = err.read()
    if child.poll() is None and 'Server error' not in lines and helloAnswers():
        return child
    procs.stop(child)
    return None


def startPageServer(procs):
    """python3 -m http.server on the source tree at an ephemeral loopback port."""
    child = procs.start([sys.executable, '-u', '-m', 'http.server', '0', '--bind', '127.0.0.1',
                         '--directory', SOURCE_DIR],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    match = re.search(r' port (\d+) ', child.stdout.readline())
    if not match:
        procs.stop(child)
        return None
    return 'http://127.0.0.1:%s' % match.group(1)


def runChromium(chromium, workDir, url, extra):
    """Chromium's stdout for url, each run with a fresh profile."""
    profile = tempfile.mkdtemp(prefix='profile-', dir=workDir)
    argv = [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--user-data-dir=' + profile, '--virtual-time-budget=15000'] + extra + [url]
    with open(os.path.join(workDir, 'chromium.log'), 'a') as err:
        # A session of its own, so a hung browser is ended with all its helpers.
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True)
        out = ''
        try:
            out, _ = child.communicate(timeout=CHROMIUM_SECONDS)
        except subprocess.TimeoutExpired:
            log('chromium did not finish within %d s: %s' % (CHROMIUM_SECONDS, url))
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
    shutil.rmtree(profile, ignore_errors=True)
    return out or ''


def elementText(dom, elementId):
    match = re.search(r'<(\w+)[^>]*\bid="%s"[^>]*>(.*?)</\1>' % elementId, dom, re.S)
    return html.unescape(match.group(2)) if match else ''


def checkPage(chromium, workDir, url, expectedPassed):
    """Runs cors_page.html; true when every one of its checks passed."""
    lines = elementText(runChromium(chromium, workDir, url, ['--dump-dom']), 'results').strip()
    log(lines or '(the page wrote nothing)')
    return lines.endswith('done: %d passed, 0 failed' % expectedPassed)


def checkExample(chromium, workDir, url, wanted):
    """Loads the example page with a lookup run on load; true when it shows wanted."""
    dom = runChromium(chromium, workDir, url, ['--dump-dom'])
    shown = (elementText(dom, 'status') + '\n' + elementText(dom, 'reply')).strip()
    ok = wanted in shown
    log('%s example page, expecting %r: %s' % ('ok' if ok else 'FAIL', wanted, shown[:160].replace('\n', ' ')))
    return ok


def findChromium(given):
    for candidate in (given, shutil.which('chromium')):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def parseArguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--chromium', default='')
    parser.add_argument('--fixture', default=os.path.join(BUILD_DIR, 'quenvar_fixture'))
    parser.add_argument('--upstream', default=os.path.join(BUILD_DIR, 'fake_upstream_server'))
    parser.add_argument('--ca-dir', default=os.path.join(BUILD_DIR, 'fixture-ca'),
                        help='the folder whose ca.pem quenvar_fixture trusts')
    parser.add_argument('--screenshot', help='also save the example page after a search here (PNG)')
    return parser.parse_args()


def startServers(procs, args, workDir):
    """Upstream and fixture up, retrying while other runs hold their ports."""
    deadline = time.monotonic() + PORT_WAIT_SECONDS
    while waitForFreePorts([API_PORT, UPSTREAM_PORT], deadline):
        upstream = startUpstream(procs, args.upstream, args.ca_dir)
        fixture = upstream and startFixture(procs, args.fixture, os.path.join(workDir, 'fixture.err'))
        if fixture:
            return upstream
        log('lost a port to another run; waiting again')
        procs.stopAll()
        time.sleep(1)
    return None


def run(args, chromium, workDir):
    procs = processes()
    try:
        origin = startPageServer(procs)
        if not origin:
            log('FAIL the page server did not start')
            return 1
        upstream = startServers(procs, args, workDir)
        if not upstream:
            log('FAIL ports %d and %d stayed taken for %d s' % (API_PORT, UPSTREAM_PORT, PORT_WAIT_SECONDS))
            return 1
        api = 'http://127.0.0.1:%d' % API_PORT
        checks = origin + '/tests/browser/cors_page.html?api=' + urllib.parse.quote(api, safe='')
        example = origin + '/examples/index.html?api=' + urllib.parse.quote(api, safe='')
        searchOnLoad = example + '&keyword=' + urllib.parse.quote('科技') + '&run=1'

        log('== page at %s, upstream running' % origin)
        ok = checkPage(chromium, workDir, checks + '&phase=up', 11)
        ok = checkExample(chromium, workDir, searchOnLoad, '"analysis"') and ok
        if args.screenshot:
            runChromium(chromium, workDir, searchOnLoad,
                        ['--screenshot=' + os.path.abspath(args.screenshot), '--window-size=1000,700',
                         '--hide-scrollbars'])
            log('screenshot: %s' % args.screenshot)

        log('== upstream stopped')
        procs.stop(upstream)
        ok = checkPage(chromium, workDir, checks + '&phase=down', 2) and ok
        ok = checkExample(chromium, workDir, example + '&company=42&run=1', 'Error 502: 详情服务请求失败') and ok
        if not ok:
            for name in ('fixture.err', 'chromium.log'):
                with open(os.path.join(workDir, name)) as text:
                    log('== %s\n%s' % (name, text.read()[-4000:]))
        return 0 if ok else 1
    finally:
        procs.stopAll()


def main():
    # A time-out of the test runner ends this script with SIGTERM: stop what it started first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    args = parseArguments()
    chromium = findChromium(args.chromium)
    if not chromium:
        log('SKIPPED: chromium is not installed (apt-get install chromium)')
        return SKIPPED
    for program in (args.fixture, args.upstream):
        if not os.access(program, os.X_OK):
            log('FAIL missing %s: build it first' % program)
            return 1
    workDir = tempfile.mkdtemp(prefix='quenvar-browser-')
    try:
        return run(args, chromium, workDir)
    finally:
        shutil.rmtree(workDir, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
