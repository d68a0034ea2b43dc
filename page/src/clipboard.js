// Puts text on the system clipboard. A failure is ignored: copying is a
// convenience, and there is nothing the user could do about it.
export function copyText(text) {
  const value = String(text ?? '')
  try {
    if (navigator.clipboard?.writeText) {
      return navigator.clipboard.writeText(value).catch(() => legacyCopy(value))
    }
  } catch {
    // fall through to the older way
  }
  legacyCopy(value)
  return Promise.resolve()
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
    document.execCommand('copy')
    area.remove()
  } catch {
    // ignored: copying is a convenience
  }
}
