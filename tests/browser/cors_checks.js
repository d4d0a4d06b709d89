// What a page on another origin sees when it calls the API with fetch. Each
// check turns what the browser let the page see into one text and compares it
// with the text the CORS policy calls for. A request the browser refuses
// rejects with a TypeError and reads as "blocked TypeError".
'use strict';

const params = new URLSearchParams(location.search);
const api = params.get('api') || 'http://127.0.0.1:22345';
const phase = params.get('phase') || 'up';

async function seen(path, init) {
  let reply;
  try {
    reply = await fetch(api + path, init);
  } catch (error) {
    return 'blocked ' + error.name;
  }
  return reply.status + ' ' + reply.headers.get('content-type') + ' ' + JSON.stringify(await reply.text());
}

// The analysis reply is long; what matters is that the page can parse it whole.
async function seenAnalysis(path) {
  let reply;
  try {
    reply = await fetch(api + path);
  } catch (error) {
    return 'blocked ' + error.name;
  }
  const text = await reply.text();
  let keys;
  try {
    keys = Object.keys(JSON.parse(text)).join(',');
  } catch (error) {
    keys = 'unparsable';
  }
  return reply.status + ' ' + reply.headers.get('content-type') + ' keys=' + keys + ' bytes=' + text.length;
}

async function seenHeaderNames(path) {
  try {
    const reply = await fetch(api + path);
    await reply.text();
    return [...reply.headers.keys()].join(',');
  } catch (error) {
    return 'blocked ' + error.name;
  }
}

const greeting = '200 application/json ' + JSON.stringify('{"message":"Hello, World!"}\n');
const blocked = 'blocked TypeError';
const analysis = '200 application/json keys=analysis bytes=2048';

const whileUpstreamRuns = [
  ['a plain GET /hello is readable', () => seen('/hello'), greeting],
  ['a GET with Content-Type: application/json passes its preflight',
    () => seen('/hello', {headers: {'Content-Type': 'application/json'}}), greeting],
  ['a GET with Authorization passes its preflight',
    () => seen('/hello', {headers: {'Authorization': 'Bearer t'}}), greeting],
  ['a GET asking for X-Custom is blocked', () => seen('/hello', {headers: {'X-Custom': '1'}}), blocked],
  ['a GET with credentials is refused', () => seen('/hello', {credentials: 'include'}), blocked],
  ['a PUT passes its preflight and reads the 405', () => seen('/hello', {method: 'PUT'}), '405 null ""'],
  ['a PATCH is refused at its preflight', () => seen('/hello', {method: 'PATCH'}), blocked],
  ['an unknown path reads the 404', () => seen('/nothing-here'),
    '404 text/plain; charset=utf-8 ' + JSON.stringify('404 page not found\n')],
  ['no header beyond the safelisted ones is exposed', () => seenHeaderNames('/hello'), 'content-length,content-type'],
  ['a search reads the analysis reply', () => seenAnalysis('/search?keyword=' + encodeURIComponent('科技')), analysis],
  ['a company lookup reads the analysis reply', () => seenAnalysis('/company/42'), analysis],
];

const whileUpstreamIsDown = [
  ['a failed search reads the error body', () => seen('/search?keyword=x'),
    '502 application/json ' + JSON.stringify('{"code":502,"message":"外部服务请求失败"}\n')],
  ['a failed company lookup reads the error body', () => seen('/company/42'),
    '502 application/json ' + JSON.stringify('{"code":502,"message":"详情服务请求失败"}\n')],
];

async function runChecks(checks) {
  const out = document.getElementById('results');
  let failed = 0;
  for (const [name, run, expected] of checks) {
    const actual = await run();
    if (actual === expected) {
      out.textContent += 'ok ' + name + '\n';
    } else {
      failed += 1;
      out.textContent += 'FAIL ' + name + ': expected ' + expected + ', saw ' + actual + '\n';
    }
  }
  out.textContent += 'done: ' + (checks.length - failed) + ' passed, ' + failed + ' failed\n';
}

runChecks(phase === 'down' ? whileUpstreamIsDown : whileUpstreamRuns);
