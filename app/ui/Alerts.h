#pragma once

// The application's modal alerts. Where nothing is displayed (the offscreen
// and minimal platforms) an alert is one line on standard error and returns
// its default button, so a headless run never waits on a dialog nobody sees.

#include <QDialog>
#include <QMessageBox>
#include <functional>
#include <memory>
#include <string>

#include "desktop/UpdatePrompt.h"

namespace tessaline::app::ui {

// Whether alerts reach a screen on this Qt platform.
bool alertsAreDisplayed();

// The box every alert of ours is, not yet shown: `title` as its message and
// `body` beneath it, both plain text, since either may hold what a feed, the
// cloud, a file name or an error put there. Buttons are the caller's.
std::unique_ptr<QMessageBox> makeAlertBox(QMessageBox::Icon icon, const std::string& title,
                                          const std::string& body);

// Informational, one "OK".
void showInformation(const std::string& title, const std::string& text);
// Informational, one "OK", but not modal: it returns at once, so whoever
// calls it goes on undisturbed by events handled meanwhile. A later one
// replaces an earlier one.
void showNotice(const std::string& title, const std::string& text);
// Critical, one "Quit".
void showCritical(const std::string& title, const std::string& text);
// "Open Release Page" (true) or "Later" (false, the default).
bool askToOpenReleasePage(const std::string& version);

void showAbout(const std::string& version, const std::string& webAddress);

// The sign-in page the browser did not open: its address to copy into a
// browser by hand. Not modal and returns at once, since the sign-in goes on
// waiting for that page meanwhile; a later one replaces an earlier one.
void showSignInAddress(const std::string& url);
// The dialog showSignInAddress shows, not yet shown.
std::unique_ptr<QDialog> makeSignInAddressDialog(const std::string& url);

// Outcomes of a check the member asked for, as alerts; "Open Release Page"
// hands the page to `openURL`.
std::shared_ptr<desktop::UpdatePrompt> makeAlertUpdatePrompt(
    std::function<void(const std::string& url)> openURL);

}  // namespace tessaline::app::ui
