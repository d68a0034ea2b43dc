// Puts text on the system clipboard; resolves with whether it got there. A
// failure is not reported further: copying is a convenience, and there is
// nothing the user could do about it.
export function copyText(text) {
  const value = String(text ?? '')
  try {
    if (navigator.clipboard?.writeText) {
      return navigator.clipboard.writeText(value).then(
        () => true,
        () => legacyCopy(value),
      )
    }
  } catch {
    // fall through to the older way
  }
  return Promise.resolve(legacyCopy(value))
}

function legacyCopy(value) {
  try {
    const area = document.createElement('textarea')
    area.value = value
    area.setAttribute('readonly', '')
    area.style.position = 'fixed'
    area.style.opacity = '0'
    document.body.appendChild(area)
    area.select()
    const done = document.execCommand('copy') === true
    area.remove()
    return done
  } catch {
    return false
  }
}
