/*
 * Checks what the alert dialogs contain: an address that can be copied in full, and foreign text
 * shown without being read as markup. The tests build the dialogs with the make functions, because
 * the show functions would only print a line where nothing is displayed. Each test also saves a
 * picture of its dialog and prints the path, for a person to look at.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <iostream>

#include "app/ui/Alerts.h"
#include "testing/support/OffscreenApplicationTesting.h"

namespace tessaline::app::ui {
namespace {

TEST(AlertsTest, TheSignInAddressTheBrowserDidNotOpenIsThereToCopy) {
    // Qt needs its application object before any widget or the clipboard is used.
    offscreenApplication();
    const std::string url =
        "https://cloud.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0."
        "1%3A40123%2Fcallback&code_challenge=Qm9yZWRBbmRMb25nQ2hhbGxlbmdlVGV4dA&code_challenge_"
        "method=s256";
    const auto dialog = makeSignInAddressDialog(url);
    bool said = false;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        said |= label->text() == "Could not open the browser";
    EXPECT_TRUE(said);

    // The whole address, selected, in a field the member can copy from but
    // not change.
    const auto* address = dialog->findChild<QLineEdit*>("address");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text().toStdString(), url);
    EXPECT_TRUE(address->isReadOnly());
    // Proves that the backwards selection reaches from the end to the very first character.
    EXPECT_EQ(address->selectedText().toStdString(), url);

    QPushButton* copy = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Copy Address")
            copy = button;
    ASSERT_NE(copy, nullptr);
    // Emptied first, so that text left from before cannot make the check below pass.
    QGuiApplication::clipboard()->clear();
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url);

    dialog->show();
    const std::filesystem::path folder = TESSALINE_UI_TEST_OUTPUT;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "alert-sign-in-address.png";
    // grab() paints the dialog into a pixmap itself, so no real screen is involved; only the
    // saving is checked, not the picture.
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(file.string())));
    std::cout << "screenshot: " << file.string() << std::endl;
}

// A feed, the cloud or a file name may hold markup: every alert shows it as
// the characters it is, never as a heading or a link to click.
TEST(AlertsTest, TextsFromOutsideShowAsTheyAreNotAsMarkup) {
    offscreenApplication();
    const std::string markup =
        "<h1>Update</h1><b>x</b><a href=\"file:///home/member/.bashrc\">open me</a>";
    const auto box = makeAlertBox(QMessageBox::Information, "Could not open " + markup,
                                  "Nothing on this computer opened " + markup + ".");
    box->addButton("OK", QMessageBox::AcceptRole);
    std::vector<std::string> shown;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        // The icon's label holds a pixmap and no text; without this skip its empty string would be
        // an extra element in the exact comparison below.
        if (label->text().isEmpty())
            continue;
        // text() returns the string as it was set, markup or not, so the format is what tells
        // whether the tags are shown as characters.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        shown.push_back(label->text().toStdString());
    }
    // Matches in any order but allows nothing more, so a label with further text would fail here.
    EXPECT_THAT(shown,
                ::testing::UnorderedElementsAre("Could not open " + markup,
                                                "Nothing on this computer opened " + markup + "."));
    for (const QLabel* label : makeSignInAddressDialog(markup)->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }

    box->show();
    const std::filesystem::path folder = TESSALINE_UI_TEST_OUTPUT;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "alert-plain-text.png";
    EXPECT_TRUE(box->grab().save(QString::fromStdString(file.string())));
    std::cout << "screenshot: " << file.string() << std::endl;
}

}  // namespace
}  // namespace tessaline::app::ui
