// Makes one call over the program's page bridge and prints its result as
// JSON: opens the page's event stream, posts the call and waits for its
// result on the stream. Usage: node bridge-call.mjs PAGE_ADDRESS OPERATION [ARG_JSON]...
import http from 'node:http';

const [address, name, ...rawArgs] = process.argv.slice(2);
if (!address || !name) {
  console.error('usage: bridge-call.mjs PAGE_ADDRESS OPERATION [ARG_JSON]...');
  process.exit(2);
}
const page = new URL(address);
const token = page.searchParams.get('t');
const client = `probe${process.pid}`;
const args = rawArgs.map((a) => JSON.parse(a));

function request(method, path, body) {
  const url = new URL(path, page);
  url.searchParams.set('t', token);
  return http.request(url, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
  });
}

const events = request('GET', `/api/events?client=${client}`);
events.on('error', (e) => fail(`event stream: ${e.message}`));
events.on('response', (res) => {
  if (res.statusCode !== 200) fail(`event stream answered ${res.statusCode}`);
  let buffered = '';
  res.setEncoding('utf8');
  res.on('data', (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf('\n\n')) >= 0) {
      const message = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      const kind = /^event: (.*)$/m.exec(message)?.[1];
      const data = message.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
      if (kind === 'ready') call();
      if (kind === 'result') {
        const result = JSON.parse(data);
        if (result.id !== 1) continue;
        if ('error' in result) fail(`${name} failed: ${result.error}`);
        console.log(typeof result.result === 'string' ? result.result : JSON.stringify(result.result));
        process.exit(0);
      }
    }
  });
  res.on('end', () => fail('the event stream ended before the result'));
});
events.end();

function call() {
  const post = request('POST', '/api/call', {});
  post.on('error', (e) => fail(`call: ${e.message}`));
  post.on('response', (res) => {
    if (res.statusCode !== 202) fail(`the call was answered ${res.statusCode}`);
    res.resume();
  });
  post.end(JSON.stringify({ client, id: 1, name, args }));
}

function fail(text) {
  console.error(`bridge-call: ${text}`);
  process.exit(1);
}
