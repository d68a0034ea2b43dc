// Operations that open an address (a pool's payout page, a transaction, the
// issue page, a release) answer with it when the program serves the page to
// a browser: that browser, maybe on another machine, is the user's, so the
// page opens it here. In the program's own window the answer is empty and
// the system has opened it.
export function openThrough(bridge, name, ...args) {
  return bridge.call(name, ...args).then(
    (address) => {
      if (typeof address === 'string' && /^https?:\/\//i.test(address)) {
        window.open(address, '_blank', 'noopener,noreferrer')
      }
    },
    (err) => console.error(`${name} failed`, err),
  )
}
