// A minimal client of the bridge: calls "Echo" once the stream is ready,
// waits for the "echoed" event the program answers with, reports what it
// received through "Report" and finally calls "Close".
'use strict';

const client = 'test-' + Math.random().toString(36).slice(2);
const pending = new Map();
const listeners = new Map();
let nextId = 1;

function show(text) {
  document.getElementById('status').textContent = text;
}

function call(name, ...args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ client, id, name, args }),
    }).then((response) => {
      if (response.status !== 202) {
        pending.delete(id);
        reject(new Error('HTTP ' + response.status));
      }
    }, (error) => {
      pending.delete(id);
      reject(error);
    });
  });
}

function once(eventName) {
  return new Promise((resolve) => listeners.set(eventName, resolve));
}

const events = new EventSource('/api/events?client=' + client);
events.addEventListener('result', (e) => {
  const message = JSON.parse(e.data);
  const waiter = pending.get(message.id);
  if (!waiter) return;
  pending.delete(message.id);
  if ('error' in message) waiter.reject(new Error(message.error));
  else waiter.resolve(message.result);
});
events.addEventListener('event', (e) => {
  const message = JSON.parse(e.data);
  const listener = listeners.get(message.name);
  if (listener) {
    listeners.delete(message.name);
    listener(message.payload);
  }
});
events.addEventListener('ready', async () => {
  try {
    const echoedEvent = once('echoed');
    show('calling');
    const result = await call('Echo', 'hello from the page', 42);
    const payload = await echoedEvent;
    let unknownError = '';
    try {
      await call('NoSuchOperation');
    } catch (error) {
      unknownError = String(error.message);
    }
    // Leaving the bridge's origin must not happen inside the window. Were the
    // navigation allowed, this script would be gone before the report.
    const here = location.href;
    location.href = 'http://127.0.0.1:1/elsewhere';
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const stayed = location.href === here;
    show('reporting');
    await call('Report', { result, payload, unknownError, stayed, userAgent: navigator.userAgent });
    show('done');
    await call('Close');
  } catch (error) {
    show('failed: ' + error);
    call('Report', { failure: String(error) });
  }
}, { once: true });
