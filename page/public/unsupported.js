// Runs only in a browser that cannot run the page's modules: it shows why the
// page stays empty. Plain old script, for such browsers.
document.getElementById('unsupported').removeAttribute('hidden')
