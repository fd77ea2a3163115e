#include "app/ui/Alerts.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <functional>
#include <iostream>

namespace tessaline::app::ui {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

void printAlert(const std::string& title, const std::string& body) {
    std::cerr << "[TVX] " << title << ": " << body << std::endl;
}

class AlertUpdatePrompt final : public desktop::UpdatePrompt {
  public:
    explicit AlertUpdatePrompt(std::function<void(const std::string&)> openURL)
        : openURL_(std::move(openURL)) {}

    void updateFound(const std::string& version, const std::string& releasePage) override {
        if (askToOpenReleasePage(version) && !releasePage.empty() && openURL_)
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

bool alertsAreDisplayed() {
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

void showInformation(const std::string& title, const std::string& body) {
    if (!alertsAreDisplayed())
        return printAlert(title, body);
    QMessageBox box(QMessageBox::Information, text(title), text(title));
    box.setInformativeText(text(body));
    box.addButton("OK", QMessageBox::AcceptRole);
    box.exec();
}

void showCritical(const std::string& title, const std::string& body) {
    if (!alertsAreDisplayed())
        return printAlert(title, body);
    QMessageBox box(QMessageBox::Critical, text(title), text(title));
    box.setInformativeText(text(body));
    box.addButton("Quit", QMessageBox::AcceptRole);
    box.exec();
}

bool askToOpenReleasePage(const std::string& version) {
    const std::string body = "Tessaline " + version + " is available.";
    if (!alertsAreDisplayed()) {
        printAlert("Update Available", body);
        return false;
    }
    QMessageBox box(QMessageBox::Information, "Update Available", "Update Available");
    box.setInformativeText(text(body));
    QPushButton* open = box.addButton("Open Release Page", QMessageBox::AcceptRole);
    QPushButton* later = box.addButton("Later", QMessageBox::RejectRole);
    box.setDefaultButton(later);
    box.exec();
    return box.clickedButton() == open;
}

void showAbout(const std::string& version, const std::string& webAddress) {
    std::string body = "Version " + version + "\nAI Workspace for Teams";
    if (!webAddress.empty())
        body += "\n\n" + webAddress;
    showInformation("Tessaline", body);
}

std::shared_ptr<desktop::UpdatePrompt> makeAlertUpdatePrompt(
    std::function<void(const std::string& url)> openURL) {
    return std::make_shared<AlertUpdatePrompt>(std::move(openURL));
}

}  // namespace tessaline::app::ui
