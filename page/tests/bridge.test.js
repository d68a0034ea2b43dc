import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createBridge } from '../bridge.js'

// An event stream the test drives by hand.
function fakeTransport({ status = 202, probeStatus = 400 } = {}) {
  const sources = []
  const posts = []
  const probes = []
  const scheduled = []
  class FakeEventSource {
    constructor(url) {
      this.url = url
      this.listeners = {}
      this.closed = false
      sources.push(this)
    }
    addEventListener(type, fn) {
      ;(this.listeners[type] ||= []).push(fn)
    }
    close() {
      this.closed = true
    }
    fire(type, data = {}) {
      for (const fn of this.listeners[type] ?? []) fn({ data: typeof data === 'string' ? data : JSON.stringify(data) })
    }
  }
  const fetch = (url, init) => {
    // An empty call asks only whether the program still knows this page.
    if (init.body === '{}') {
      probes.push(url)
      return Promise.resolve({ ok: false, status: typeof probeStatus === 'function' ? probeStatus() : probeStatus })
    }
    posts.push({ url, init, body: JSON.parse(init.body) })
    return Promise.resolve({ ok: status >= 200 && status < 300, status })
  }
  const bridge = createBridge({
    EventSource: FakeEventSource,
    fetch,
    client: 'page-1',
    setTimeout: (fn, ms) => scheduled.push({ fn, ms, cancelled: false }) - 1,
    clearTimeout: (i) => (scheduled[i].cancelled = true),
  })
  const current = () => sources[sources.length - 1]
  return { bridge, sources, posts, probes, scheduled, current }
}

describe('bridge', () => {
  it('opens the event stream for its client and holds calls until the stream is ready', async () => {
    const t = fakeTransport()
    expect(t.current().url).toBe('/api/events?client=page-1')

    const locale = t.bridge.call('GetLocale')
    await flushPromises()
    expect(t.posts).toHaveLength(0)

    t.current().fire('ready')
    await flushPromises()
    expect(t.posts).toHaveLength(1)
    const [post] = t.posts
    expect(post.url).toBe('/api/call')
    expect(post.init.method).toBe('POST')
    expect(post.init.headers['Content-Type']).toBe('application/json')
    expect(post.body).toEqual({ client: 'page-1', id: post.body.id, name: 'GetLocale', args: [] })

    t.current().fire('result', { id: post.body.id, result: 'de' })
    await expect(locale).resolves.toBe('de')
  })

  it('routes each result to its own call by id and rejects error results', async () => {
    const t = fakeTransport()
    t.current().fire('ready')
    const pool = t.bridge.call('SetPool', 5)
    const name = t.bridge.call('GetPoolName')
    const send = t.bridge.call('SendSweep', 'pw')
    await flushPromises()
    const ids = Object.fromEntries(t.posts.map((p) => [p.body.name, p.body.id]))
    expect(new Set(Object.values(ids)).size).toBe(3)
    expect(t.posts.find((p) => p.body.name === 'SetPool').body.args).toEqual([5])

    t.current().fire('result', { id: ids.SendSweep, error: 'bad things' })
    t.current().fire('result', { id: ids.GetPoolName, result: 'Hashalot' })
    t.current().fire('result', { id: ids.SetPool, result: null })
    t.current().fire('result', { id: 999, result: 'stray' })

    await expect(name).resolves.toBe('Hashalot')
    await expect(pool).resolves.toBeNull()
    await expect(send).rejects.toThrow('bad things')
  })

  it('hands events to their subscribers until they unsubscribe', () => {
    const t = fakeTransport()
    const seen = []
    const off = t.bridge.on('balance', (v) => seen.push(['a', v]))
    t.bridge.on('balance', (v) => seen.push(['b', v]))
    t.bridge.on('hashRate', (v) => seen.push(['rate', v]))

    t.current().fire('event', { name: 'balance', payload: '1.00000000' })
    off()
    t.current().fire('event', { name: 'balance', payload: '2.00000000' })
    t.current().fire('event', 'not json')

    expect(seen).toEqual([
      ['a', '1.00000000'],
      ['b', '1.00000000'],
      ['b', '2.00000000'],
    ])
  })

  it('keeps calls in flight across a short drop and sends later calls on the new stream', async () => {
    const t = fakeTransport()
    t.current().fire('ready')
    const checks = t.bridge.call('PerformChecks')
    await flushPromises()
    const first = t.current()

    first.fire('error')
    expect(first.closed).toBe(true)
    const reconnect = t.scheduled.find((s) => s.ms === 1000)
    const giveUp = t.scheduled.find((s) => s.ms === 60000)
    expect(reconnect && giveUp).toBeTruthy()

    const later = t.bridge.call('GetVersion')
    reconnect.fn()
    const second = t.current()
    expect(second).not.toBe(first)
    expect(second.url).toBe('/api/events?client=page-1')
    await flushPromises()
    expect(t.posts).toHaveLength(1)

    second.fire('ready')
    await flushPromises()
    expect(giveUp.cancelled).toBe(true)
    expect(t.posts).toHaveLength(2)
    // The closed stream no longer counts; the program hands the kept result over on the new one.
    first.fire('result', { id: t.posts[1].body.id, result: 'old' })
    second.fire('result', { id: t.posts[0].body.id, result: 'ok' })
    second.fire('result', { id: t.posts[1].body.id, result: '2.1-beta2-7f826b5' })
    await expect(checks).resolves.toBe('ok')
    await expect(later).resolves.toBe('2.1-beta2-7f826b5')
  })

  it('fails the calls stranded by a stream that stays away longer than the program keeps results', async () => {
    const t = fakeTransport()
    t.current().fire('ready')
    const stranded = t.bridge.call('PerformChecks')
    await flushPromises()
    t.current().fire('error')
    const waiting = t.bridge.call('GetVersion')
    t.scheduled.find((s) => s.ms === 60000).fn()
    await expect(stranded).rejects.toThrow(/lost/)

    // The call made during the drop still goes out once a stream is ready.
    t.scheduled.find((s) => s.ms === 1000).fn()
    t.current().fire('ready')
    await flushPromises()
    t.current().fire('result', { id: t.posts[1].body.id, result: 'v' })
    await expect(waiting).resolves.toBe('v')
  })

  it('rejects a call the server refuses, and then knows the program is lost to it', async () => {
    const t = fakeTransport({ status: 403 })
    const lost = []
    t.bridge.onLost(() => lost.push('lost'))
    t.current().fire('ready')
    await expect(t.bridge.call('GetVersion')).rejects.toThrow(/403/)
    expect(lost).toEqual(['lost'])
    await expect(t.bridge.call('StopMining')).rejects.toThrow(/restarted/)
    expect(t.posts).toHaveLength(1)
  })

  it('ends every call and stops reconnecting when a restarted program refuses the page', async () => {
    let restarted = false
    const t = fakeTransport({ probeStatus: () => (restarted ? 403 : 400) })
    const lost = []
    t.bridge.onLost(() => lost.push('lost'))
    t.current().fire('ready')
    const inFlight = t.bridge.call('PerformChecks').catch((err) => err)
    await flushPromises()

    // A short drop of a program that still knows the page: nothing ends.
    t.current().fire('error')
    await flushPromises()
    expect(t.probes).toHaveLength(1)
    expect(lost).toEqual([])
    t.scheduled.find((s) => s.ms === 1000).fn()
    t.current().fire('ready')
    await flushPromises()

    restarted = true
    t.current().fire('error')
    const waiting = t.bridge.call('StopMining').catch((err) => err)
    await flushPromises()
    expect(lost).toEqual(['lost'])
    expect((await inFlight).message).toMatch(/restarted/)
    expect((await waiting).message).toMatch(/restarted/)
    // No stream is opened again: the old secret can never be right.
    const streams = t.sources.length
    for (const s of t.scheduled) s.fn()
    expect(t.sources).toHaveLength(streams)
  })
})
