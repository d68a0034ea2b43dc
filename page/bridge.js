// The page's only way to the backend. Calls go out as POST /api/call and their
// results come back, like the backend's events, on one Server-Sent Events
// stream per page. Components see only call() and on(); the transport stays
// in here.
import { inject } from 'vue'

export const bridgeKey = Symbol('bridge')

// The bridge a component was given by the root (or by a test).
export function useBridge() {
  const bridge = inject(bridgeKey, null)
  if (!bridge) throw new Error('no bridge provided')
  return bridge
}

function newClientId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID()
  const bytes = new Uint8Array(16)
  globalThis.crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

function parse(data) {
  try {
    return JSON.parse(data)
  } catch {
    return undefined
  }
}

export function createBridge({
  EventSource: EventSourceImpl = globalThis.EventSource,
  fetch: fetchImpl = globalThis.fetch?.bind(globalThis),
  client = newClientId(),
  reconnectDelayMs = 1000,
  // How long the program keeps a disconnected page's results for it.
  keepWindowMs = 60000,
  setTimeout: schedule = globalThis.setTimeout.bind(globalThis),
  clearTimeout: cancel = globalThis.clearTimeout.bind(globalThis),
} = {}) {
  let source = null
  let ready = false
  let readyWaiters = [] // { start, fail }: started before the stream said "ready"
  // The program refuses this page: it has restarted with a new secret (or
  // ended), and this page can never reach it again.
  let lost = false
  const lostHandlers = new Set()
  let nextId = 1
  const inFlight = new Map() // id -> { resolve, reject }
  const handlers = new Map() // event name -> Set of handlers
  let giveUp = null // timer that fails the calls stranded by a dropped stream

  function settle(id, fn) {
    const entry = inFlight.get(id)
    if (!entry) return
    inFlight.delete(id)
    fn(entry)
  }

  function dispatch(name, payload) {
    const set = handlers.get(name)
    if (!set) return
    for (const handler of [...set]) {
      try {
        handler(payload)
      } catch (err) {
        console.error(`handler of "${name}" failed`, err)
      }
    }
  }

  function onReady() {
    ready = true
    if (giveUp !== null) {
      cancel(giveUp)
      giveUp = null
    }
    const waiting = readyWaiters
    readyWaiters = []
    for (const { start } of waiting) start()
  }

  function onLost() {
    if (lost) return
    lost = true
    if (giveUp !== null) {
      cancel(giveUp)
      giveUp = null
    }
    source?.close()
    source = null
    ready = false
    const gone = new Error('the program refuses this page: it has restarted')
    for (const id of [...inFlight.keys()]) settle(id, (e) => e.reject(gone))
    const waiting = readyWaiters
    readyWaiters = []
    for (const { fail } of waiting) fail(gone)
    for (const handler of [...lostHandlers]) {
      try {
        handler()
      } catch (err) {
        console.error('handler of the lost program failed', err)
      }
    }
  }

  // A stream that ends may be a short drop or a program that no longer knows
  // this page; only the latter refuses a call outright.
  function probe() {
    Promise.resolve()
      .then(() => fetchImpl('/api/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }))
      .then(
        (response) => response?.status === 403 && onLost(),
        () => {},
      )
  }

  function onResult(message) {
    const msg = parse(message.data)
    if (!msg || typeof msg.id !== 'number') return
    if (Object.prototype.hasOwnProperty.call(msg, 'error')) {
      settle(msg.id, (e) => e.reject(new Error(String(msg.error))))
    } else {
      settle(msg.id, (e) => e.resolve(msg.result === undefined ? null : msg.result))
    }
  }

  function onEvent(message) {
    const msg = parse(message.data)
    if (!msg || typeof msg.name !== 'string') return
    dispatch(msg.name, msg.payload === undefined ? null : msg.payload)
  }

  // The program keeps a dropped page's results for a while and hands them
  // over when the same client id reconnects, so calls in flight stay pending
  // across a short drop; they fail only if the stream stays away longer than
  // the program keeps them. Calls made meanwhile wait for the new stream.
  function onDrop() {
    if (!source) return
    source.close()
    source = null
    ready = false
    if (giveUp === null && inFlight.size > 0) {
      const stranded = [...inFlight.keys()]
      giveUp = schedule(() => {
        giveUp = null
        for (const id of stranded) settle(id, (e) => e.reject(new Error('connection to the program lost')))
      }, keepWindowMs)
    }
    probe()
    schedule(connect, reconnectDelayMs)
  }

  function connect() {
    if (source || lost) return
    const es = new EventSourceImpl(`/api/events?client=${encodeURIComponent(client)}`)
    source = es
    es.addEventListener('ready', () => source === es && onReady())
    es.addEventListener('result', (m) => source === es && onResult(m))
    es.addEventListener('event', (m) => source === es && onEvent(m))
    es.addEventListener('error', () => source === es && onDrop())
  }

  function post(id, name, args) {
    let body
    try {
      body = JSON.stringify({ client, id, name, args })
    } catch (err) {
      settle(id, (e) => e.reject(err))
      return
    }
    Promise.resolve()
      .then(() =>
        fetchImpl('/api/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body,
        }),
      )
      .then(
        (response) => {
          if (!response.ok) {
            settle(id, (e) => e.reject(new Error(`call ${name} refused (HTTP ${response.status})`)))
          }
          if (response.status === 403) onLost()
        },
        (err) => settle(id, (e) => e.reject(new Error(`call ${name} not delivered: ${err?.message ?? err}`))),
      )
  }

  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      const start = () => {
        const id = nextId++
        inFlight.set(id, { resolve, reject })
        post(id, name, args)
      }
      if (lost) reject(new Error('the program refuses this page: it has restarted'))
      else if (ready) start()
      else readyWaiters.push({ start, fail: reject })
    })
  }

  // `handler` runs once the program refuses this page for good.
  function onLostProgram(handler) {
    if (lost) handler()
    else lostHandlers.add(handler)
    return () => lostHandlers.delete(handler)
  }

  function on(event, handler) {
    let set = handlers.get(event)
    if (!set) handlers.set(event, (set = new Set()))
    // Wrapped, so that subscribing the same function twice gives two subscriptions.
    const entry = (payload) => handler(payload)
    set.add(entry)
    return () => set.delete(entry)
  }

  function whenReady() {
    return new Promise((resolve) => (ready ? resolve() : readyWaiters.push({ start: resolve, fail: () => {} })))
  }

  connect()
  return { call, on, whenReady, onLost: onLostProgram, client }
}
