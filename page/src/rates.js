// A hash rate in hashes per second as the page words it: "25.00 MH/s".
export function formatRate(hashesPerSecond) {
  const units = ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s']
  let v = Number(hashesPerSecond) || 0
  let unit = 0
  while (unit < units.length - 1 && v >= 1000) {
    v /= 1000
    unit++
  }
  return `${v.toFixed(unit === 0 ? 0 : 2)} ${units[unit]}`
}

// An adapter's name as the system lists it, without the maker: the model in
// the last brackets ("NVIDIA Corporation GA104 [GeForce RTX 3070]" gives
// "GeForce RTX 3070"), else the name less its maker's company words.
export function shortAdapterName(name) {
  const text = String(name ?? '')
  const brackets = [...text.matchAll(/\[([^\]]+)\]/g)].map((m) => m[1]).filter((b) => !/^AMD\/ATI$/.test(b))
  if (brackets.length) return brackets[brackets.length - 1]
  return text.replace(/^(Intel|NVIDIA|Advanced Micro Devices),? (Corporation|Inc\.)\s*/i, '') || text
}
