// The backend's one state (phase of mining, the check's progress and the
// latest figures), as every open page sees it: read once when the page opens
// and replaced by each "state" event. Opening a page reads it and changes
// nothing.
import { inject, reactive } from 'vue'
import { useBridge } from '../bridge.js'

export const backendStateKey = Symbol('backend state')

export function createBackendState(bridge) {
  const state = reactive({
    known: false, // false until the backend has said anything
    phase: 'idle', // "idle", "checking", "starting", "mining" or "failed"
    stoppedByUser: false,
    checkStatus: null,
    failureReason: '',
    failureKind: '', // "checks" or "start"
    tesshashProgress: 0,
    tesshashVerifyProgress: null, // percent of an existing data file read while it is verified
    prerequisiteInstall: false,
    hashRate: '',
    networkHashRate: '',
    avgEarnings: '',
    balance: '',
    balanceImmature: '',
    balancePendingPool: '',
    runningMiners: 0,
    // Figures the backend could not renew keep their last value and say so.
    stale: { balance: false, balancePendingPool: false, networkHashRate: false },
    // When the wallet backend and the pool last answered (seconds since 1970), or null.
    lastSuccess: { walletBackend: null, pool: null },
    // The rig's adapters and miners, the same snapshot as every other figure.
    rig: null,
    // Web mode's retries: of each given-up miner, and of failed checks.
    minerRetries: {},
    checksRetry: null,
  })
  let received = 0

  function apply(next) {
    if (!next || typeof next !== 'object' || Array.isArray(next)) return
    Object.assign(state, next)
    state.known = true
  }

  bridge.on('state', (next) => {
    received++
    apply(next)
  })
  const before = received
  // An event that came while the answer was on its way is newer than it.
  const ready = bridge.call('GetState').then(
    (answer) => {
      if (received === before) apply(answer)
    },
    (err) => console.error('GetState failed', err),
  )
  return { state, ready }
}

// The page's state from the root, or one of its own for a screen shown alone.
export function useBackendState() {
  return inject(backendStateKey, null) ?? createBackendState(useBridge())
}
