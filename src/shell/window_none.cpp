// A build without the window: the page is always served to a browser.

#include "shell/window.h"

namespace shell {

bool InitWindowSystem() { return false; }

// Never made: a window is only made once InitWindowSystem succeeded.
struct NativeWindow::State {};
NativeWindow::NativeWindow(WindowConfig config) : config_(std::move(config)) {}
NativeWindow::~NativeWindow() = default;
void NativeWindow::Run(const std::string&, const std::string&, DesktopPresence&) {}
void NativeWindow::Close() {}
void NativeWindow::Show() {}
void NativeWindow::Notify(const std::string&, const std::string&) {}

}  // namespace shell
