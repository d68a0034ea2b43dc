// A plain old script, which every browser with scripts on runs. The page's
// module, which runs before the page has loaded, says that it started; where
// it never did (no modules, or code the browser cannot parse) this shows why
// the page stays empty.
window.addEventListener('load', function () {
  if (!window.hrmPageStarted) document.getElementById('unsupported').removeAttribute('hidden')
})
