#!/usr/bin/env python3
"""quenvar_fixture against Debian's nginx as its upstream.

nginx plays both hosts of a chain on loopback: the API on 22346 (envelopes
from `return`, the analysis endpoint echoing back the body it was sent, by
the echo module nginx-light carries) and a page host on 22347 serving files.
Each scenario writes an nginx.conf, starts nginx, runs a search and a detail
chain through quenvar_fixture on 22345, compares the analysis reply with the
page the chain fetched, reads nginx's access log, and stops nginx by its
process id. The scenarios are the server settings a real upstream may have:
TLS 1.2 only, TLS 1.3 only, idle connections closed after one second, one
request per connection, gzip on the fly and from .gz files, a 20 MiB page,
and the analysis POST redirected with 307.

Every scenario also checks that no TLS session was resumed: the client
starts each connection with a full handshake. With nginx's default
keep-alive the analysis POST goes out on the connection of its envelope,
which nginx left open while the page came from the other host; with idle
connections closed after one second and a page taking longer than that, it
goes out once, on a new connection.

With --wine the fixture is the Windows build's quenvar_fixture.exe under
Wine, and the checks are the same, except that TLS 1.3 only is left out:
Wine's Schannel never offers TLS 1.3 (Windows 11 and Server 2022 do).

With --handshakes N it runs no scenario: N search chains and N detail chains
against nginx's default settings, then prints the TLS handshakes per chain
(connections nginx saw, as every one starts with a full handshake) and the
sessions resumed. --peer names bench/chain_peer, Go's chain, in place of
the fixture (search chains only). bench/handshakes_per_chain.sh runs it.

Exit status 0 when every check passed, 1 otherwise, 77 (skipped) without
nginx. Waits up to 10 minutes for the three ports to be free; stops only
what it started. Standard library only.
"""
import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from loopback_processes import log, portTaken, stopProcess, waitForFreePorts  # noqa: E402

SKIPPED = 77
API_PORT = 22345
UPSTREAM_PORT = 22346
PAGE_PORT = 22347
PORT_WAIT_SECONDS = 600
ECHO_MODULE = '/usr/lib/nginx/modules/ngx_http_echo_module.so'
PAGE_HOST = '127.0.0.1'
KEYWORD = '华为 & co'
COMPANY = '7'


def waitFor(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def writeCertificates(caDir):
    """A CA and a certificate for 127.0.0.1 and localhost, where quenvar_fixture looks."""
    os.makedirs(caDir, exist_ok=True)
    server = ('[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=localhost\n[ext]\n'
              'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
              'extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n')
    with open(os.path.join(caDir, 'server.cnf'), 'w') as f:
        f.write(server)
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
    # An RSA authority: Wine's crypt32 rejects an ECDSA signature whose r or
    # s is shorter than 32 bytes (one signature in about 128).
    rsa = ['-newkey', 'rsa:2048', '-nodes']
    steps = [
        ['req', '-x509', *rsa, '-subj', '/CN=Quenvar nginx test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
         '-days', '7', '-addext', 'basicConstraints=critical,CA:TRUE',
         '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
        ['req', '-new', '-config', 'server.cnf', *ec, '-keyout', 'server.key', '-out', 'server.csr'],
        ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
         '-days', '7', '-extfile', 'server.cnf', '-extensions', 'ext', '-out', 'server.pem'],
    ]
    for step in steps:
        subprocess.run(['openssl', *step], cwd=caDir, check=True, capture_output=True)
    for scratch in ('server.cnf', 'server.csr', 'ca.key', 'ca.srl'):
        os.remove(os.path.join(caDir, scratch))


def pageText(size):
    """HTML of about size bytes, with what JSON has to escape and Chinese text."""
    line = '<p class="row">第 %07d 行: 公司 "Quenvar" & <b>分析</b>\\ tab\there</p>\n'
    rows = []
    total = 0
    n = 0
    while total < size:
        row = line % n
        rows.append(row)
        total += len(row.encode())
        n += 1
    return ''.join(rows)


def writePages(root):
    """The pages, by name: their text and where the page host serves them."""
    pages = {
        'page': ('page.html', pageText(6000)),
        'detail': ('detail.html', pageText(9000)),
        'slow': ('slow/page.html', pageText(2400)),  # 1000 bytes/s: about 2.4 s
        'big': ('big.html', pageText(20 * 1024 * 1024)),
        'static': ('static/page.html.gz', pageText(50000)),  # only the .gz file exists
    }
    for path, text in pages.values():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        data = text.encode()
        if full.endswith('.gz'):
            data = gzip.compress(data)
        with open(full, 'wb') as f:
            f.write(data)
    return pages


class scenario:
    def __init__(self, name, protocols='TLSv1.2 TLSv1.3', http='', page='page', detailPage='detail',
                 redirectDetail=False, checks=()):
        self.name = name
        self.protocols = protocols
        self.http = http  # further directives in the http block
        self.page = page
        self.detailPage = detailPage
        self.redirectDetail = redirectDetail
        self.checks = checks


def pageUrl(pages, key):
    path = pages[key][0]
    if path.endswith('.gz'):
        path = path[:-3]
    return 'https://%s:%d/%s' % (PAGE_HOST, PAGE_PORT, path)


def nginxConf(work, caDir, pages, s):
    envelope = lambda key: '\'{"code":200,"msg":"ok","data":"%s"}\'' % pageUrl(pages, key)
    echo = 'default_type application/json; echo_read_request_body; echo_request_body;'
    detailAnalysis = 'return 307 /api/analysis/moved;' if s.redirectDetail else echo
    temp = ' '.join('%s_temp_path %s/%s;' % (k, work, k) for k in ('client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'))
    return f'''
load_module {ECHO_MODULE};
daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format chain '$server_port $request_method $uri $status conn=$connection req=$connection_requests '
                   'tls=$ssl_protocol reused=$ssl_session_reused length=$request_length clen=$content_length '
                   'coding=$sent_http_content_encoding gzip=$gzip_ratio';
  access_log {work}/access.log chain;
  {temp}
  types {{ text/html html; }}
  default_type text/plain; client_max_body_size 64m;
  ssl_certificate {caDir}/server.pem; ssl_certificate_key {caDir}/server.key;
  ssl_protocols {s.protocols};
  {s.http}
  server {{
    listen 127.0.0.1:{UPSTREAM_PORT} ssl;
    location = /api/search {{ default_type application/json; return 200 {envelope(s.page)}; }}
    location /api/detail/ {{ default_type application/json; return 200 {envelope(s.detailPage)}; }}
    location = /api/analysis/search {{ {echo} }}
    location = /api/analysis/detail {{ {detailAnalysis} }}
    location = /api/analysis/moved {{ {echo} }}
  }}
  server {{
    listen 127.0.0.1:{PAGE_PORT} ssl;
    root {work}/pages;
    location /slow/ {{ limit_rate 1000; }}
    location /static/ {{ gzip_static on; }}
  }}
}}
'''


def accessLog(work):
    """nginx's access log as one dict per request."""
    entries = []
    with open(os.path.join(work, 'access.log')) as f:
        for line in f:
            port, method, uri, status, *fields = line.split()
            entry = dict(field.split('=', 1) for field in fields)
            entry.update(port=int(port), method=method, uri=uri, status=int(status))
            entries.append(entry)
    return entries


def fetch(path):
    """Status and body of a GET to quenvar_fixture."""
    try:
        with urllib.request.urlopen('http://127.0.0.1:%d%s' % (API_PORT, path), timeout=60) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class run:
    def __init__(self):
        self.failed = 0

    def check(self, ok, what):
        log(('ok: ' if ok else 'FAILED: ') + what)
        if not ok:
            self.failed += 1

    def chain(self, path, expected, what):
        """A chain answered 200 with nginx's echo of the payload quenvar sent."""
        status, body = fetch(path)
        try:
            payload = json.loads(body)
        except ValueError:
            payload = None
        same = payload == expected
        detail = '' if same else ' (status %d, %d bytes: %r)' % (status, len(body), body[:200])
        self.check(status == 200 and same, what + detail)


def analysisPosts(entries):
    return [e for e in entries if e['method'] == 'POST' and e['uri'].startswith('/api/analysis/')]


def onlyOnce(entries, method, uri):
    return sum(1 for e in entries if e['method'] == method and e['uri'] == uri) == 1


def checksOf(s):
    """The log checks of scenario s: (what, predicate over the access log)."""
    common = [
        ('no TLS session was resumed', lambda es: all(e['reused'] == '.' for e in es)),
        ('each analysis POST reached nginx once',
         lambda es: onlyOnce(es, 'POST', '/api/analysis/search') and
         onlyOnce(es, 'POST', '/api/analysis/detail' if not s.redirectDetail else '/api/analysis/moved')),
    ]
    return common + list(s.checks)


def scenarios(wine):
    def protocolIs(version):
        return ('every request came over ' + version, lambda es: all(e['tls'] == version for e in es))

    def postReusesEnvelopeConnection(es):
        get = next(e for e in es if e['uri'] == '/api/search')
        post = next(e for e in es if e['uri'] == '/api/analysis/search')
        return post['conn'] == get['conn'] and post['req'] == '2'

    reuse = ('the analysis POST went out on the connection of its envelope', postReusesEnvelopeConnection)

    def postOnNewConnection(es):
        get = next(e for e in es if e['uri'] == '/api/search')
        post = next(e for e in es if e['uri'] == '/api/analysis/search')
        return post['conn'] != get['conn'] and post['req'] == '1'

    def gzipped(uri):
        return ('nginx gzip-coded ' + uri,
                lambda es: any(e['uri'] == uri and e['gzip'] not in ('-', '') for e in es))

    return [
        scenario('TLS 1.2 only', protocols='TLSv1.2', checks=[protocolIs('TLSv1.2'), reuse]),
        *([] if wine else [scenario('TLS 1.3 only', protocols='TLSv1.3', checks=[protocolIs('TLSv1.3'), reuse])]),
        scenario('idle connections closed after 1 s, a page taking 2.4 s', http='keepalive_timeout 1s;',
                 page='slow',
                 checks=[('the analysis POST went out on a new connection, not the one nginx closed',
                          postOnNewConnection)]),
        scenario('one request per connection', http='keepalive_requests 1;',
                 checks=[('every request had a connection of its own',
                          lambda es: all(e['req'] == '1' for e in es))]),
        scenario('gzip on the fly', http='gzip on; gzip_min_length 1; gzip_types application/json;',
                 checks=[gzipped('/api/search'), gzipped('/page.html'), gzipped('/api/analysis/search')]),
        scenario('gzip_static: the page exists only as page.html.gz', page='static',
                 checks=[('nginx sent the .gz file as the gzip-coded page',
                          lambda es: any(e['uri'] == '/static/page.html' and e['coding'] == 'gzip' and
                                         e['gzip'] == '-' for e in es))]),
        scenario('a 20 MiB page', page='big',
                 checks=[('nginx received the 20 MiB page in the POST',
                          lambda es: any(e['uri'] == '/api/analysis/search' and int(e['length']) > 20 * 1024 * 1024
                                         for e in es))]),
        scenario('the detail analysis POST redirected with 307', redirectDetail=True,
                 checks=[('nginx answered the POST with 307 and a POST of the same length came to the new address',
                          lambda es: any(e['uri'] == '/api/analysis/detail' and e['status'] == 307 for e in es) and
                          next(e['clen'] for e in es if e['uri'] == '/api/analysis/detail') ==
                          next(e['clen'] for e in es if e['uri'] == '/api/analysis/moved'))]),
    ]


def listens(pid, port):
    """Whether process pid holds a socket listening on port (any address, IPv4
    or IPv6): a port merely taken may be another run's, as they share them."""
    inodes = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(':%04X' % port) and fields[3] == '0A':
                    inodes.add('socket:[%s]' % fields[9])
    try:
        fds = os.listdir('/proc/%d/fd' % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink('/proc/%d/fd/%s' % (pid, fd)) in inodes:
                return True
        except OSError:
            pass
    return False


def startNginx(nginx, work):
    if not waitForFreePorts((UPSTREAM_PORT, PAGE_PORT), time.monotonic() + PORT_WAIT_SECONDS):
        return None
    child = subprocess.Popen([nginx, '-p', work, '-c', os.path.join(work, 'nginx.conf'), '-e',
                              os.path.join(work, 'error.log')],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not waitFor(lambda: child.poll() is not None or
                   (listens(child.pid, UPSTREAM_PORT) and listens(child.pid, PAGE_PORT)), 10) \
            or child.poll() is not None:
        stopProcess(child)
        return None
    return child


def startScenarioNginx(r, args, work, pages, s):
    """nginx with the settings of scenario s and an empty access log, or None."""
    with open(os.path.join(work, 'nginx.conf'), 'w') as f:
        f.write(nginxConf(work, args.ca_dir, pages, s))
    open(os.path.join(work, 'access.log'), 'w').close()
    nginx = startNginx(args.nginx, work)
    if nginx is None:
        try:
            with open(os.path.join(work, 'error.log')) as f:
                r.check(False, 'nginx started: ' + f.read()[-600:])
        except FileNotFoundError:
            r.check(False, 'nginx started: ports %d and %d stayed taken' % (UPSTREAM_PORT, PAGE_PORT))
    return nginx


def runScenario(r, args, work, pages, s):
    log('-- ' + s.name)
    nginx = startScenarioNginx(r, args, work, pages, s)
    if nginx is None:
        return
    try:
        r.chain('/search?keyword=' + urllib.parse.quote(KEYWORD),
                {'html': pages[s.page][1], 'keyword': KEYWORD}, 'the search chain came back whole')
        r.chain('/company/' + COMPANY, {'companyId': COMPANY, 'html': pages[s.detailPage][1]},
                'the detail chain came back whole')
    finally:
        # nginx writes a request's line once its connection is done with, which
        # can come just after the chain's reply: the last line is waited for.
        waitFor(lambda: len(analysisPosts(accessLog(work))) >= 2, 3)
        stopProcess(nginx)
    entries = accessLog(work)
    for what, holds in checksOf(s):
        try:
            ok = holds(entries)
        except (StopIteration, KeyError, ValueError):
            ok = False
        r.check(ok, what + ('' if ok else ': ' + '; '.join(' '.join(map(str, e.values())) for e in entries)))


def wineEnvironment(exe):
    """Wine's settings for exe, in a prefix beside it that the Wine tests share."""
    env = dict(os.environ, WINEPREFIX=os.path.join(os.path.dirname(exe), 'wineprefix'), WINEDEBUG='-all',
               WINEDLLOVERRIDES='mscoree,mshtml=')
    os.makedirs(env['WINEPREFIX'], exist_ok=True)
    subprocess.run(['wineserver', '-p'], env=env, stderr=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(env['WINEPREFIX'], 'system.reg')):
        subprocess.run(['wineboot', '-i'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return env


def startFixture(args, errFile):
    command, env = [args.fixture], None
    if args.wine:
        command, env = ['wine', args.fixture], args.wineEnv
    elif args.peer:
        command = [args.fixture, '-port', str(API_PORT), '-ca', os.path.join(args.ca_dir, 'ca.pem')]
    with open(errFile, 'w') as err:
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=err, env=env)
    # Under Wine the program listens from a process wineserver starts, not from
    # the child: there the port's being taken is what can be waited for.
    listening = (lambda: portTaken(API_PORT)) if args.wine else (lambda: listens(child.pid, API_PORT))
    if not waitFor(lambda: child.poll() is not None or listening(), 120) or child.poll() is not None:
        stopProcess(child)
        return None
    return child


def stopFixture(args, child):
    stopProcess(child)
    if args.wine:  # what the prefix still runs for it
        subprocess.run(['wineserver', '-k'], env=args.wineEnv, stderr=subprocess.DEVNULL)


def countHandshakes(r, args, work, pages, chains):
    """Runs chains search chains (and as many detail chains unless the program
    is the peer) against nginx's defaults; prints what nginx saw per chain."""
    s = scenario('handshakes')
    nginx = startScenarioNginx(r, args, work, pages, s)
    if nginx is None:
        return
    kinds = ['search'] if args.peer else ['search', 'detail']
    try:
        for i in range(chains):
            r.chain('/search?keyword=' + urllib.parse.quote(KEYWORD),
                    {'html': pages[s.page][1], 'keyword': KEYWORD}, 'search chain %d came back whole' % (i + 1))
            if not args.peer:
                r.chain('/company/' + COMPANY, {'companyId': COMPANY, 'html': pages[s.detailPage][1]},
                        'detail chain %d came back whole' % (i + 1))
    finally:
        waitFor(lambda: len(analysisPosts(accessLog(work))) >= chains * len(kinds), 5)
        stopProcess(nginx)
    entries = accessLog(work)
    # Each connection's first request shows whether its session was resumed.
    first = {}
    for e in entries:
        first.setdefault(e['conn'], e)
    perPort = lambda port: sum(1 for e in first.values() if e['port'] == port)
    resumed = sum(1 for e in first.values() if e['reused'] == 'r')
    total = chains * len(kinds)
    log('chains %d (%s), requests %d, connections %d (API host %d, page host %d), sessions resumed %d, '
        'protocols %s' % (total, ' and '.join(kinds), len(entries), len(first), perPort(UPSTREAM_PORT),
                          perPort(PAGE_PORT), resumed, ','.join(sorted({e['tls'] for e in entries}))))
    log('full TLS handshakes per chain: %.2f' % ((len(first) - resumed) / total))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--nginx', default=shutil.which('nginx') or '/usr/sbin/nginx')
    parser.add_argument('--fixture', required=True)
    parser.add_argument('--ca-dir', required=True)
    parser.add_argument('--wine', action='store_true', help='--fixture is quenvar_fixture.exe, run under Wine')
    parser.add_argument('--peer', action='store_true', help='--fixture is bench/chain_peer (with --handshakes)')
    parser.add_argument('--handshakes', type=int, metavar='N',
                        help='no scenarios: count the TLS handshakes of N chains of each kind')
    args = parser.parse_args()
    if args.peer and (args.wine or not args.handshakes):
        parser.error('--peer goes with --handshakes and without --wine')
    args.ca_dir = os.path.abspath(args.ca_dir)
    args.fixture = os.path.abspath(args.fixture)
    if args.wine:
        if not shutil.which('wine'):
            log('SKIPPED: wine is not installed')
            return SKIPPED
        if not os.path.exists(args.fixture):
            log('FAILED: %s is missing: build the Windows preset' % args.fixture)
            return 1
        args.wineEnv = wineEnvironment(args.fixture)
        if not args.handshakes:
            log('known (Wine): TLS 1.3 only is left out, Wine\'s Schannel never offers TLS 1.3')
    if not os.path.exists(args.nginx) or not os.path.exists(ECHO_MODULE):
        log('SKIPPED: nginx-light (nginx and its echo module) is not installed')
        return SKIPPED
    ports = (API_PORT, UPSTREAM_PORT, PAGE_PORT)
    if not waitForFreePorts(ports, time.monotonic() + PORT_WAIT_SECONDS):
        log('FAILED: ports %s stayed taken' % (ports,))
        return 1
    work = tempfile.mkdtemp(prefix='quenvar-nginx-')
    r = run()
    try:
        writeCertificates(args.ca_dir)
        pages = writePages(os.path.join(work, 'pages'))
        fixture = startFixture(args, os.path.join(work, 'fixture.log'))
        if fixture is None:
            log('FAILED: %s did not listen on %d' % (os.path.basename(args.fixture), API_PORT))
            return 1
        try:
            if args.handshakes:
                countHandshakes(r, args, work, pages, args.handshakes)
            else:
                for s in scenarios(args.wine):
                    runScenario(r, args, work, pages, s)
        finally:
            stopFixture(args, fixture)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log('%s: %d failed' % ('FAILED' if r.failed else 'passed', r.failed))
    return 1 if r.failed else 0


if __name__ == '__main__':
    sys.exit(main())
