// Compresses the built page once, at build time: beside every text file of
// the bundle lie its brotli form (best level) and its gzip form, which the
// program serves as they are to a browser that accepts them. Fonts (WOFF2)
// are compressed already and stay as they are.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, constants, gzipSync } from 'node:zlib'

const TEXT = /\.(html|js|css|svg|json|txt)$/

function filesBelow(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? filesBelow(path) : [path]
  })
}

// The stored forms of `data`, each only where it is smaller.
export function compressedForms(data) {
  const forms = {
    br: brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
    gz: gzipSync(data, { level: constants.Z_BEST_COMPRESSION }),
  }
  return Object.fromEntries(Object.entries(forms).filter(([, packed]) => packed.length < data.length))
}

export default function compress() {
  let outDir = 'dist'
  return {
    name: 'hrm-compress',
    apply: 'build',
    configResolved(config) {
      outDir = join(config.root, config.build.outDir)
    },
    closeBundle() {
      for (const path of filesBelow(outDir).filter((p) => TEXT.test(p))) {
        for (const [ext, packed] of Object.entries(compressedForms(readFileSync(path)))) writeFileSync(`${path}.${ext}`, packed)
      }
    },
  }
}
