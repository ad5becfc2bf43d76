// The real main window with its message boxes and open dialog answered by
// the test, in a folder of its own (program files from the build's bin/).
#pragma once

#include "app/IniFile.h"
#include "app/ui/MainWindow.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QThread>

#include <array>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zctest {

// Replaces each dialog hook of the main window with a recorder: the shown text is appended to a
// vector and the answer the test stored beforehand is returned, so no modal dialog ever blocks the
// test.
class TTestWindow : public ui::TfrmMain {
public:
    using TfrmMain::TfrmMain;
    void ShowMessageBox(const QString& text) override { Messages.push_back(text.toStdString()); }
    // Every question gets the same Answer, false unless the test sets it first.
    bool ShowQuestionBox(const QString& text) override {
        Questions.push_back(text.toStdString());
        return Answer;
    }
    // Hands back whatever OpenFiles holds, the same list on every call until the test changes it.
    QStringList AskOpenFiles() override { return OpenFiles; }
    // Every run summary gets SummaryAnswer, which starts at Close.
    TSummaryChoice ShowRunSummary(const QString& text) override {
        Summaries.push_back(text.toStdString());
        return SummaryAnswer;
    }

    void Notify(const QString& text) override { Notifications.push_back(text.toStdString()); }
    // Keeps caption and start folder as a pair in FolderQuestions, in call order.
    QString AskFolder(const QString& caption, const QString& start) override {
        FolderQuestions.push_back({caption.toStdString(), start.toStdString()});
        return FolderAnswer;
    }

    std::vector<std::string> Messages, Questions, Summaries, Notifications;
    bool Answer = false;
    TSummaryChoice SummaryAnswer = TSummaryChoice::Close;
    QStringList OpenFiles;
    QString FolderAnswer;  // empty: the folder dialog was cancelled
    std::vector<std::array<std::string, 2>> FolderQuestions;  // caption, start
};

// Each test gets its own temporary folder; the window exists only after Create or CreateAndShow
// has been called.
class TWindowTest : public testing::Test {
protected:
    // Settings written before the window is created, as section, key, value.
    void Create(const std::vector<std::array<std::string, 3>>& settings = {{"setting", "displayHelpDialog", "0"}}) {
        // A TfrmCommon built from the same folders yields the config and log paths the window will
        // use, so the settings land in the file the window reads when it is constructed; the
        // default turns displayHelpDialog off, and an empty list writes nothing.
        app::TfrmCommon common(Folders());
        ConfigFile = common.GetIniConfigFileName();
        LogFile = common.GetLogFileName();
        app::TIniFile ini(ConfigFile);
        for (const auto& s : settings) ini.WriteString(s[0], s[1], s[2]);
        W = std::make_unique<TTestWindow>(Folders());
    }
    void CreateAndShow(const std::vector<std::array<std::string, 3>>& settings = {{"setting", "displayHelpDialog", "0"}}) {
        Create(settings);
        // Settle lets the events queued by show() run before the test looks at the window.
        W->show();
        Settle();
    }
    // The program folder comes from ZC_UI_TEST_BIN with a trailing slash, the two data folders sit
    // inside the temporary folder, and anything the window asks to open is only recorded in
    // Opened; the lambda captures this, so it must not outlive the fixture.
    app::TCommonFolders Folders() {
        return {std::string(ZC_UI_TEST_BIN) + "/", Dir.File("appdata"), Dir.File("docs"),
                [this](const std::string& target) { Opened.push_back(target); }};
    }
    // Runs the event loop until the condition holds or the time is up.
    static bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
        // steady_clock is immune to wall clock changes, so the deadline holds even if the system
        // time moves.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            // The condition is tested before the deadline, so it is checked at least once even
            // with ms of zero.
            if (std::chrono::steady_clock::now() > end) return false;
            // Events are processed for up to 20 ms per round, and the short sleep keeps the loop
            // from spinning.
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }
    static void Settle() {
        // The condition never holds, so this always runs the event loop the full 100 ms.
        WaitFor([] { return false; }, 100);
    }
    std::string Setting(const std::string& key) const {
        // The file is reopened on each call, so it sees what the window has written by then;
        // "<missing>" tells an absent key from an empty value.
        return app::TIniFile(ConfigFile).ReadString("setting", key, "<missing>");
    }
    std::vector<std::string> ListPaths() const {
        std::vector<std::string> paths;
        // Each row is expected to carry its file path as UserRole data on its column 0 item.
        for (int r = 0; r < W->ListViewFiles->rowCount(); ++r)
            paths.push_back(W->ListViewFiles->item(r, 0)->data(Qt::UserRole).toByteArray().toStdString());
        return paths;
    }

    TTempDir Dir;
    std::vector<std::string> Opened;
    std::string ConfigFile, LogFile;
    // Declared last, so it is destroyed first, before Dir removes the folder the window uses.
    std::unique_ptr<TTestWindow> W;
};

} // namespace zctest
