/*
 * Tells the member something in a Qt box, or in one line on standard error where the platform
 * displays nothing. Each show function, like the release page question, asks alertsAreDisplayed()
 * before it builds a widget. The modal ones run exec() on a box they own and return once it is
 * closed. The sign-in address and the notice instead go to a ModelessDialog each, so a new notice
 * replaces an old notice but leaves an open sign-in address alone. The update prompt turns its
 * outcomes into calls of these same functions.
 */
#include "app/ui/Alerts.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <functional>
#include <iostream>

#include "platform/log/Log.h"

namespace tessaline::app::ui {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// Title and body are joined before the escaping and the closing line break is added after it, so a
// break inside either text, such as those showAbout puts in its body, does not split the line.
void printAlert(const std::string& title, const std::string& body) {
    // One write, so the line is never cut by a line of another thread.
    // Its texts may come from the update feed: control characters shown
    // escaped, as in every log line.
    std::cerr << "[TVX] " + platform::escapeControlCharacters(title + ": " + body) + "\n"
              << std::flush;
}

class AlertUpdatePrompt final : public desktop::UpdatePrompt {
  public:
    explicit AlertUpdatePrompt(std::function<void(const std::string&)> openURL)
        : openURL_(std::move(openURL)) {}

    void updateFound(const std::string& version, const std::string& releasePage) override {
        if (releasePage.empty()) {
            // Nothing to open: no button that would do nothing.
            showInformation("Update Available", "Tessaline " + version + " is available.");
            return;
        }
        // Calling an empty std::function throws, so openURL_ is tested before the call; a headless
        // run gets false from the question and never opens the page.
        if (askToOpenReleasePage(version) && openURL_)
            openURL_(releasePage);
    }
    void upToDate() override {
        showInformation("You're up to date!", "Tessaline is the newest version available.");
    }
    void checkFailed(const std::string& description) override {
        showInformation("Update check failed", description);
    }

  private:
    std::function<void(const std::string&)> openURL_;
};

}  // namespace

std::unique_ptr<QMessageBox> makeAlertBox(QMessageBox::Icon icon, const std::string& title,
                                          const std::string& body) {
    auto box = std::make_unique<QMessageBox>(icon, text(title), text(title));
    box->setTextFormat(Qt::PlainText);
    // Has to come before the loop below: Qt creates the informative label only when this text is
    // set, and findChildren sees only labels that already exist.
    box->setInformativeText(text(body));
    // The box gives its informative text a label of its own that guesses
    // the format and opens links; it is set to plain text here, whatever
    // the box passes on to it.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    return box;
}

// Any platform name other than these two counts as displayed.
bool alertsAreDisplayed() {
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

void showInformation(const std::string& title, const std::string& body) {
    if (!alertsAreDisplayed())
        return printAlert(title, body);
    const auto box = makeAlertBox(QMessageBox::Information, title, body);
    box->addButton("OK", QMessageBox::AcceptRole);
    // exec() runs an event loop of its own, so timers and other events are still handled while the
    // box is open; callers must expect state to change before this returns.
    box->exec();
}

void showCritical(const std::string& title, const std::string& body) {
    if (!alertsAreDisplayed())
        return printAlert(title, body);
    const auto box = makeAlertBox(QMessageBox::Critical, title, body);
    // The button only closes the box; ending the program is left to the caller.
    box->addButton("Quit", QMessageBox::AcceptRole);
    box->exec();
}

bool askToOpenReleasePage(const std::string& version) {
    const std::string body = "Tessaline " + version + " is available.";
    if (!alertsAreDisplayed()) {
        printAlert("Update Available", body);
        return false;
    }
    const auto box = makeAlertBox(QMessageBox::Information, "Update Available", body);
    QPushButton* open = box->addButton("Open Release Page", QMessageBox::AcceptRole);
    QPushButton* later = box->addButton("Later", QMessageBox::RejectRole);
    // Enter picks "Later", so a stray key press does not open a browser. As the only button with
    // the reject role it is also what Escape or closing the window counts as.
    box->setDefaultButton(later);
    box->exec();
    // The buttons belong to the box, so the pointers are compared while it is still alive.
    return box->clickedButton() == open;
}

void showAbout(const std::string& version, const std::string& webAddress) {
    std::string body = "Version " + version + "\nAI Workspace for Teams";
    if (!webAddress.empty())
        body += "\n\n" + webAddress;
    showInformation("Tessaline", body);
}

namespace {

constexpr const char* kSignInTitle = "Could not open the browser";
constexpr const char* kSignInText =
    "Tessaline could not open a web browser to sign you in. Open this address in a browser "
    "to sign in; Tessaline waits for it.";

}  // namespace

// The widgets are made without a parent; installing the outer layout on the dialog makes it their
// parent, so the returned pointer owns them all.
std::unique_ptr<QDialog> makeSignInAddressDialog(const std::string& url) {
    auto dialog = std::make_unique<QDialog>();
    dialog->setWindowTitle("Tessaline");
    dialog->setMinimumWidth(440);

    auto* icon = new QLabel;
    const int size = dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    icon->setPixmap(dialog->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size));
    icon->setAlignment(Qt::AlignTop);

    auto* title = new QLabel(kSignInTitle);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* explanation = new QLabel(kSignInText);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    // A line of its own, read-only, all of it selected: ready to copy.
    auto* address = new QLineEdit(QString::fromStdString(url));
    address->setObjectName("address");
    address->setReadOnly(true);
    // Selected backwards, so its beginning is what shows.
    address->setSelection(address->text().size(), -address->text().size());

    auto* buttons = new QDialogButtonBox;
    // The action role does not emit accepted(), so the dialog stays open after copying and the
    // address remains at hand.
    QPushButton* copy = buttons->addButton("Copy Address", QDialogButtonBox::ActionRole);
    QPushButton* ok = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    // The field is the connection's context object: the connection ends with it, so the captured
    // pointer is not used after the field is gone. The whole text is copied, whatever is selected
    // by then.
    QObject::connect(copy, &QPushButton::clicked, address,
                     [address] { QGuiApplication::clipboard()->setText(address->text()); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);

    auto* text = new QVBoxLayout;
    text->addWidget(title);
    text->addWidget(explanation);
    text->addWidget(address);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addLayout(text, 1);
    auto* layout = new QVBoxLayout(dialog.get());
    layout->addLayout(row);
    layout->addWidget(buttons);
    // With the focus in the field, the keyboard's copy shortcut takes the selected address
    // directly.
    address->setFocus();
    return dialog;
}

namespace {

// Where a dialog that does not wait for its answer is shown: a later one
// replaces the one shown before. It has no parent, so it is deleted while
// the application still stands.
class ModelessDialog {
  public:
    void show(std::unique_ptr<QDialog> dialog) {
        // Connected once, at the first show. The captured this stays valid because both holders
        // are function statics, and deleting a null shown_ does nothing.
        if (!deletedAtQuit_) {
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [this] { delete shown_; });
            deletedAtQuit_ = true;
        }
        if (shown_)
            shown_->close();
        // Ownership passes from the unique_ptr to Qt here: WA_DeleteOnClose deletes the dialog
        // when it is closed, and the QPointer then turns null, so neither a later show nor the
        // quit handler touches a deleted dialog.
        shown_ = dialog.release();
        shown_->setAttribute(Qt::WA_DeleteOnClose);
        shown_->show();
        shown_->raise();
        shown_->activateWindow();
    }

  private:
    QPointer<QDialog> shown_;
    bool deletedAtQuit_ = false;
};

}  // namespace

void showSignInAddress(const std::string& url) {
    // The address is printed as the body, so a headless sign-in can still be finished by hand.
    if (!alertsAreDisplayed())
        return printAlert(kSignInTitle, url);
    static ModelessDialog signInAddress;
    signInAddress.show(makeSignInAddressDialog(url));
}

void showNotice(const std::string& title, const std::string& body) {
    if (!alertsAreDisplayed())
        return printAlert(title, body);
    static ModelessDialog notice;
    auto box = makeAlertBox(QMessageBox::Information, title, body);
    box->addButton("OK", QMessageBox::AcceptRole);
    // The box is passed on as a QDialog, whose virtual destructor lets the holder delete it
    // properly.
    notice.show(std::move(box));
}

std::shared_ptr<desktop::UpdatePrompt> makeAlertUpdatePrompt(
    std::function<void(const std::string& url)> openURL) {
    return std::make_shared<AlertUpdatePrompt>(std::move(openURL));
}

}  // namespace tessaline::app::ui
