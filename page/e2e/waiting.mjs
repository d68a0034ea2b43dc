// Waiting for other processes, for the end-to-end tests and the scripts that
// drive the program by hand; plain node, no packages.

// Asks `probe` until it answers something true, and gives that back; gives
// up after `limitMs`, naming `what`.
export async function until(what, probe, limitMs = 60 * 1000) {
  const deadline = Date.now() + limitMs
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

// Waits for a line matching `pattern` on the process's output (standard
// output and error, those of them that are piped).
export function waitForLine(child, pattern, what, limitMs = 60000) {
  const streams = [child.stdout, child.stderr].filter(Boolean)
  return new Promise((resolve, reject) => {
    let seen = ''
    const timer = setTimeout(() => done(new Error(`${what} did not start:\n${seen}`)), limitMs)
    const onData = (chunk) => {
      seen += chunk
      const m = seen.match(pattern)
      if (m) done(null, m)
    }
    const onExit = (code) => done(new Error(`${what} ended (${code}) before starting:\n${seen}`))
    function done(err, m) {
      clearTimeout(timer)
      for (const stream of streams) stream.off('data', onData)
      child.off('exit', onExit)
      err ? reject(err) : resolve(m)
    }
    for (const stream of streams) stream.setEncoding('utf8').on('data', onData)
    child.on('exit', onExit)
  })
}
