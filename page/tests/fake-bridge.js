// A stand-in for bridge.js with the same call()/on() interface. It records
// every call, answers from a table (a value, an Error to reject with, or a
// function of the arguments), can hold calls of chosen operations until the
// test releases them, and lets the test emit backend events.
export function createFakeBridge(answers = {}) {
  const calls = []
  const handlers = new Map()
  const holding = new Set()
  const held = new Map()
  const lostHandlers = new Set()

  const bridge = {
    answers,
    calls,

    call(name, ...args) {
      calls.push({ name, args })
      if (holding.has(name)) {
        return new Promise((resolve, reject) => {
          if (!held.has(name)) held.set(name, [])
          held.get(name).push({ resolve, reject, args })
        })
      }
      try {
        const answer = answers[name]
        const value = typeof answer === 'function' ? answer(...args) : answer
        if (value instanceof Error) return Promise.reject(value)
        return Promise.resolve(value === undefined ? null : value)
      } catch (err) {
        return Promise.reject(err)
      }
    },

    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set())
      const entry = (payload) => handler(payload)
      handlers.get(event).add(entry)
      return () => handlers.get(event).delete(entry)
    },

    // The real bridge's word that the program refuses this page for good.
    onLost(handler) {
      lostHandlers.add(handler)
      return () => lostHandlers.delete(handler)
    },

    lose() {
      for (const handler of [...lostHandlers]) handler()
    },

    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload)
    },

    subscribers(event) {
      return handlers.get(event)?.size ?? 0
    },

    hold(...names) {
      names.forEach((n) => holding.add(n))
      return bridge
    },

    // Answers the oldest held call of `name` (with `value`, or rejects with an Error).
    release(name, value = null) {
      const queue = held.get(name)
      if (!queue?.length) throw new Error(`no held call of ${name}`)
      const { resolve, reject } = queue.shift()
      if (value instanceof Error) reject(value)
      else resolve(value)
    },

    heldCount(name) {
      return held.get(name)?.length ?? 0
    },

    names() {
      return calls.map((c) => c.name)
    },

    callsOf(name) {
      return calls.filter((c) => c.name === name)
    },
  }
  return bridge
}
