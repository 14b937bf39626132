// For the tests of the real program: when "BRIVEL_SHELL_PAGE_PROBE" names a folder, the text that each window's
// page shows is written twice a second to "<label>.txt" in it, so a test sees what a person would read. A test
// that puts the body of an async function into "<label>.call.js" has it run once in the page, as the page's own
// code would run (through the same bridge), and finds its result as text in "<label>.call.result". Violations of
// the page's security policy are collected in `window.__brivelPolicyViolations`; when the page first became
// visible and when the interface first filled its root element, in `window.__brivelSeen`. A web process that
// starts while the folder holds "stall-web-process" stalls before it loads anything, until the program ends.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "probe_names.hpp"

namespace brivel::shell {

// Nothing unless the variable is set. Call before the page starts loading.
void watch_page(const std::string& label, WebKitWebView* view);

}  // namespace brivel::shell
