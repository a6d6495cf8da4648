#pragma once

// Page scripts that run too long are interrupted, so a script stuck in a loop cannot freeze the
// kiosk. This WebKit never asks QWebPage::shouldInterruptJavaScript; its JavaScript engine has an
// execution time limit per script run (every event handler, timer, page script), set once per
// process before the engine starts. An interrupted script ends as if it had returned; the page
// keeps working and a warning goes to the log.
namespace ScriptGuard {

// Production limit of one script run.
const int kDefaultLimitMs = 10000;

// Sets the limit, before the first web page of the process is made (later calls change nothing:
// the engine reads it once). Needs the application object.
void Install(int limit_ms = kDefaultLimitMs);
// The limit in force; 0 before Install().
int LimitMs();

}  // namespace ScriptGuard
