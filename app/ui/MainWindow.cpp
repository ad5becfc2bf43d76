/*
 * Builds the converter's main window and drives the conversion list in the core from it. Controls
 * and menus are made with empty captions and named objects; `LoadLanguage` fills the captions from
 * the language file by those names, and the first show also starts the log, loads profiles and
 * libraries, and restores the window's place. Every change to the list goes to `FCore->Run()`, and
 * `RefreshList` and `ShowRowState` copy the run's rows back into the table. Progress bars are made
 * only for rows in view. Files that arrive during a run or a folder scan wait in `FAfterRun` or
 * `FAfterAdding`. `FClosing` keeps reports from appearing while the window closes.
 */
#include "app/ui/MainWindow.h"
#include "app/ui/InstanceLink.h"

#include "app/IniFile.h"

#include "avbind/FFLoad.h"
#include "avbind/FFLog.h"
#include "avhelpers/InProgramFilters.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusInterface>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ui {

namespace fs = std::filesystem;

// Hands the target to the desktop through `OpenedUrl`. False means no program took it; the
// constructor's default launcher then shows `CannotOpenText`.
bool QtOpen(const std::string& target) {
    return QDesktopServices::openUrl(OpenedUrl(target));
}

// A text holding "://" or starting with "mailto:" (in any case) is read as a URL; anything else is
// a local path, so "/data/out" becomes a file URL and a folder opens in the file manager.
QUrl OpenedUrl(const std::string& target) {
    const QString text = QString::fromStdString(target);
    const bool link = text.contains("://") || text.startsWith("mailto:", Qt::CaseInsensitive);
    return link ? QUrl(text) : QUrl::fromLocalFile(text);
}

// Mail targets get the mail text with the address (the URL's path) as %1. Other targets get the
// generic text, then the local path or the whole URL on its own line, so the user can reach it by
// hand.
QString CannotOpenText(const std::string& target, const app::TLanguageTexts* texts) {
    const QUrl url = OpenedUrl(target);
    if (url.scheme() == "mailto")
        return QString::fromStdString(app::TextOf(texts, "textCannotOpenMail",
                                                  "No mail program is set up on this desktop. Write to %1.",
                                                  {url.path().toStdString()}));
    const QString where = url.isLocalFile() ? url.toLocalFile() : url.toString();
    return QString::fromStdString(
               app::TextOf(texts, "textCannotOpen", "No program is set up on this desktop to open it. It is here:")) +
           "\n" + where;
}

// Shrinks first, then moves. Because the width is at most the available width, the upper bound of
// each clamp is never below the lower one. Example: available left 0 and width 1920, window at
// left 1800 and width 400: the width stays 400 and left becomes min(1800, 1919 − 400 + 1) = 1520,
// so the right edge sits at 1919.
QRect KeptOnScreen(const QRect& window, const QRect& available) {
    QRect kept = window;
    kept.setWidth(std::min(kept.width(), available.width()));
    kept.setHeight(std::min(kept.height(), available.height()));
    kept.moveLeft(std::clamp(kept.left(), available.left(), available.right() - kept.width() + 1));
    kept.moveTop(std::clamp(kept.top(), available.top(), available.bottom() - kept.height() + 1));
    return kept;
}

// The readable extensions as Qt strings, without dots and in the order given, e.g. "mp4".
QStringList SupportedExtensions() {
    QStringList extensions;
    for (const std::string& e : app::ReadableExtensions()) extensions << QString::fromStdString(e);
    return extensions;
}

// The first filter gathers every readable extension and the last takes any file. Qt's file dialog
// separates filters with ";;", and each one reads like "Sound files (*.mp3 *.wav …)", with the
// label from the language file or its English fallback.
QString OpenDialogFilter(const app::TLanguageTexts* texts) {
    QStringList all;
    for (const QString& e : SupportedExtensions()) all << "*." + e;
    auto entry = [texts](const char* key, const char* english, const QString& patterns) {
        return QString::fromStdString(app::TextOf(texts, key, english)) + " (" + patterns + ")";
    };
    return QStringList{entry("filterSupported", "Support files", all.join(' ')),
                       entry("filterRm", "RM files", "*.rm *.rmvb"),
                       entry("filterAvi", "AVI files", "*.avi"),
                       entry("filterMpeg", "MPEG files", "*.mpg *.mpeg"),
                       entry("filterWmv", "WMV files", "*.wmv *.asf"),
                       entry("filterPortable", "Portable device files", "*.3gp *.mp4 *.avs *.psp *.mkv"),
                       entry("filterWeb", "Web and camera files", "*.webm *.m4v *.ts *.mts *.m2ts *.ogv *.flv"),
                       entry("filterSound", "Sound files",
                             "*.mp3 *.wav *.flac *.ogg *.oga *.opus *.m4a *.aac *.ac3 *.wma *.mka"),
                       entry("filterDvd", "DVD VCD Files", "*.vob *.dat"),
                       entry("filterQuickTime", "Quick Time Files", "*.mov *.qt"),
                       entry("filterAll", "All files", "*")}
        .join(";;");
}

namespace {

// Converts from UTF-8, the encoding used for language texts and settings here.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The list's columns: name, start, end, source size, source frame rate, progress.
constexpr int kColumns = 6;
// The last column. Loops written `c < kProgressColumn` therefore cover the five text columns, 0 to
// 4.
constexpr int kProgressColumn = 5;

// Calls back when the watched widget has changed its size.
class TOnResize : public QObject {
public:
    // Parented to the watched widget, so the filter goes when the widget does.
    TOnResize(QWidget* watched, std::function<void()> onResize) : QObject(watched), FOnResize(std::move(onResize)) {
        watched->installEventFilter(this);
    }
    // Returning false lets the widget handle the event as usual; the filter only watches.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) FOnResize();
        return false;
    }

private:
    std::function<void()> FOnResize;
};

// A remembered choice; a settings file that cannot be written keeps the old one.
void Remember(app::TfrmCommon& common, const std::string& key, const std::string& value) {
    // Writes to the "setting" section. A failure is only logged, so the caller goes on as if
    // nothing happened.
    try {
        app::TIniFile(common.GetIniConfigFileName()).WriteString("setting", key, value);
    } catch (const std::exception& e) {
        qWarning("%s", e.what());
    }
}

// Sets the caption of every control of `window` named in the language file's
// section; a key the file lacks leaves an empty caption.
void ApplyCaptions(QWidget* window, const app::TLanguageTexts& texts) {
    // The window's object name is its section, e.g. "frmMain". Only caption keys of that section
    // are applied.
    const std::string section = window->objectName().toStdString();
    QList<QObject*> children = window->findChildren<QObject*>();
    for (const app::TLanguageKey& key : app::LanguageKeys()) {
        if (key.Kind != app::TLanguageKeyKind::Caption || section != key.Section) continue;
        const QString name = key.Key;
        // Both "Caption" and "title", in any case, name the window itself.
        const bool title =
            name.compare("Caption", Qt::CaseInsensitive) == 0 || name.compare("title", Qt::CaseInsensitive) == 0;
        // A window's own title is kept under "Caption", whatever its key.
        const QString text = Q(texts.Caption(key.Section, title ? "Caption" : key.Key));
        if (title) {
            window->setWindowTitle(text);
            continue;
        }
        // Object names are matched without regard to case. The first child with the name ends the
        // search, even one whose type takes no caption.
        for (QObject* child : children) {
            if (child->objectName().compare(name, Qt::CaseInsensitive) != 0) continue;
            // The test order picks the setter by type: buttons, labels, group boxes, menus, then
            // menu entries.
            if (auto* b = qobject_cast<QAbstractButton*>(child)) b->setText(text);
            else if (auto* l = qobject_cast<QLabel*>(child)) l->setText(text);
            else if (auto* g = qobject_cast<QGroupBox*>(child)) g->setTitle(text);
            else if (auto* m = qobject_cast<QMenu*>(child)) m->setTitle(text);
            else if (auto* a = qobject_cast<QAction*>(child)) {
                // A separator entry stays a separator only while its caption is
                // "-"; a separator gets no text, which some styles would draw.
                if (name.startsWith("N_Splitter")) a->setSeparator(text == "-");
                // Any separator, including one set just above, gets an empty text.
                a->setText(a->isSeparator() ? QString() : text);
            }
            break;
        }
    }
}

// The parent owns the button, and the minimum size keeps it from shrinking below the original
// layout's size.
QPushButton* Button(QWidget* parent, const char* name, int w, int h) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setMinimumSize(w, h);
    return b;
}

} // namespace

// `folders.Launcher` must be set before `folders` is moved into `FCommon`. The dialogs made here
// get their captions later, in `LoadLanguage`.
TfrmMain::TfrmMain(app::TCommonFolders folders) {
    // FormCreate: bFirstShow starts true.
    setObjectName("frmMain");
    setAcceptDrops(true);
    CreateControls();
    CreateMenus();

    frmSettingAdvance = new TfrmSettingAdvance(*this);
    frmBatchAdd = new TFrmBatchAdd(*this);
    // An open that the desktop cannot do is said, with where the thing is.
    if (!folders.Launcher)
        folders.Launcher = [this](const std::string& target) {
            // Uses `FTexts` at the time of the call, so the message follows the current language.
            if (!QtOpen(target)) ShowMessageBox(CannotOpenText(target, &FTexts));
        };
    FCommon = std::make_unique<app::TfrmCommon>(std::move(folders));
    // The core is built from `FCommon` after it exists. The settings dialog then needs the core.
    FCore = std::make_unique<app::TConverterCore>(*FCommon);
    frmSetting = new TfrmSetting(this, *FCore);
    // Another language applies at once: the settings are read again, then every caption.
    frmSetting->OnLanguageChanged = [this] {
        FCommon->FormCreate();
        LoadLanguage();
        ShowDeviceNames();
        ShowDeviceValues();
        EnableForm(!Converting());
        RefreshList();
    };
    frmHelpDialog = new TfrmHelpDialog(this, *FCommon);

    app::TConversionRun& run = FCore->Run();
    // Keep repainting while a folder scan probes file after file.
    run.ScanStopped = [] {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        return false;
    };
    run.OnRowProgress = [this](int row) { ShowRowState(row); };
    run.OnRowState = [this](int row) { ShowRowState(row); };
    run.OnRunEnded = [this] { RunEnded(); };
    // Paths already in the list are left out and counted; `ReportLeftOut` shows that count.
    run.SkipListed = true;
    EnableForm(true);
}

TfrmMain::~TfrmMain() {
    // The core stops and drains the encoder before the run goes; nothing
    // calls back into this window on the way.
    app::TConversionRun& run = FCore->Run();
    // Each callback captures `this`, so all four are cleared before the core is reset.
    run.OnRunEnded = nullptr;
    run.OnRowProgress = nullptr;
    run.OnRowState = nullptr;
    run.ScanStopped = nullptr;
    // Reset here, while the window's widgets still exist, rather than at member destruction.
    FCore.reset();
}

void TfrmMain::CreateControls() {
    // Laid out, not placed: the window grows with the desktop's fonts and
    // the user's resizing; the original layout's size is the least it takes.
    auto* client = new QWidget(this);
    // "client" is also a caption section name for `ApplyCaptions`, should the language file hold
    // one.
    client->setObjectName("client");
    client->setMinimumSize(474, 432);
    setCentralWidget(client);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(8, 10, 8, 10);

    // Zero rows here; `RefreshList` sets the row count from the run.
    ListViewFiles = new QTableWidget(0, kColumns, client);
    ListViewFiles->setObjectName("ListViewFiles");
    ListViewFiles->setShowGrid(true);
    ListViewFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListViewFiles->setTabKeyNavigation(false);  // Tab leaves the list
    ListViewFiles->verticalHeader()->hide();
    ListViewFiles->horizontalHeader()->setHighlightSections(false);
    ListViewFiles->setWordWrap(false);
    // Starting widths only. Column 0 stretches and columns 1–4 follow their contents, so only the
    // progress column keeps its 100.
    const int widths[kColumns] = {200, 75, 100, 80, 75, 100};
    for (int c = 0; c < kColumns; ++c) {
        ListViewFiles->setHorizontalHeaderItem(c, new QTableWidgetItem);
        ListViewFiles->setColumnWidth(c, widths[c]);
    }
    // The file column takes what the window gives; the progress column keeps its width.
    ListViewFiles->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Times, size and rate read in full, captions too, in every language.
    for (int c = 1; c < kProgressColumn; ++c)
        ListViewFiles->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    ListViewFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    // Right-clicking an unselected row makes it the selection, so the menu's Remove acts on it. A
    // row already selected keeps the whole multi-selection. The empty area below the rows opens no
    // menu.
    connect(ListViewFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const int row = ListViewFiles->rowAt(at.y());
        if (row < 0) return;
        if (!ListViewFiles->selectionModel()->isRowSelected(row, QModelIndex())) ListViewFiles->selectRow(row);
        // `exec` blocks until the menu closes; the returned `unique_ptr` then deletes it.
        CreateRowMenu(row)->exec(ListViewFiles->viewport()->mapToGlobal(at));
    });
    connect(ListViewFiles, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { RowActivated(row); });
    // Rows that come into view get their bars.
    connect(ListViewFiles->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { ShowBarsInView(); });
    // A taller viewport shows more rows, which need bars too.
    new TOnResize(ListViewFiles->viewport(), [this] { ShowBarsInView(); });
    layout->addWidget(ListViewFiles, 1);
    // Over the empty list, where the files go; drops pass through it to the window.
    LabelEmptyList = new QLabel(ListViewFiles->viewport());
    LabelEmptyList->setObjectName("LabelEmptyList");
    LabelEmptyList->setAlignment(Qt::AlignCenter);
    LabelEmptyList->setWordWrap(true);
    // Disabled for its greyed look; it takes no input anyway.
    LabelEmptyList->setEnabled(false);
    LabelEmptyList->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The layout on the viewport keeps the label centred over the whole list area as it resizes.
    auto* hint = new QVBoxLayout(ListViewFiles->viewport());
    hint->addWidget(LabelEmptyList);

    GroupBoxButtons = new QGroupBox(client);
    GroupBoxButtons->setObjectName("GroupBoxButtons");
    auto* buttons = new QHBoxLayout(GroupBoxButtons);
    ButtonAdd = Button(GroupBoxButtons, "ButtonAdd", 66, 25);
    ButtonRemove = Button(GroupBoxButtons, "ButtonRemove", 66, 25);
    ButtonClearAll = Button(GroupBoxButtons, "ButtonClearAll", 66, 25);
    ButtonMoveUp = Button(GroupBoxButtons, "ButtonMoveUp", 66, 25);
    ButtonMoveDown = Button(GroupBoxButtons, "ButtonMoveDown", 66, 25);
    // Add, Remove and Clear sit on the left and the move buttons on the right, with the stretch
    // between them.
    for (QPushButton* b : {ButtonAdd, ButtonRemove, ButtonClearAll}) buttons->addWidget(b);
    buttons->addStretch(1);
    for (QPushButton* b : {ButtonMoveUp, ButtonMoveDown}) buttons->addWidget(b);
    layout->addWidget(GroupBoxButtons);

    GroupBoxOutputFormat = new QGroupBox(client);
    GroupBoxOutputFormat->setObjectName("GroupBoxOutputFormat");
    LabelOutputFormat = new QLabel(GroupBoxOutputFormat);
    LabelOutputFormat->setObjectName("LabelOutputFormat");
    ComboBoxOutputFormat = new QComboBox(GroupBoxOutputFormat);
    ComboBoxOutputFormat->setObjectName("ComboBoxOutputFormat");
    ComboBoxOutputFormat->setEditable(false);
    ButtonSettingAdvance = Button(GroupBoxOutputFormat, "ButtonSettingAdvance", 56, 25);
    LabelAppliedValues = new QLabel(GroupBoxOutputFormat);
    LabelAppliedValues->setObjectName("LabelAppliedValues");
    LabelAppliedValues->setWordWrap(true);
    auto* formatRows = new QGridLayout(GroupBoxOutputFormat);
    formatRows->addWidget(LabelOutputFormat, 0, 0);
    formatRows->addWidget(ComboBoxOutputFormat, 0, 1);
    formatRows->addWidget(ButtonSettingAdvance, 0, 2);
    // The applied values sit under the combo box and the button, across both columns.
    formatRows->addWidget(LabelAppliedValues, 1, 1, 1, 2);
    formatRows->setColumnStretch(1, 1);
    layout->addWidget(GroupBoxOutputFormat);

    GroupBoxOutputFolder = new QGroupBox(client);
    GroupBoxOutputFolder->setObjectName("GroupBoxOutputFolder");
    auto* folder = new QGridLayout(GroupBoxOutputFolder);
    LabelOutputFolder = new QLabel(GroupBoxOutputFolder);
    LabelOutputFolder->setObjectName("LabelOutputFolder");
    EditOutputFolder = new QLineEdit(GroupBoxOutputFolder);
    EditOutputFolder->setObjectName("EditOutputFolder");
    ButtonSelectOuputFolder = Button(GroupBoxOutputFolder, "ButtonSelectOuputFolder", 56, 25);
    labelOutputFolderNotice = new QLabel(GroupBoxOutputFolder);
    labelOutputFolderNotice->setObjectName("labelOutputFolderNotice");
    labelOutputFolderNotice->setWordWrap(true);
    // The notice is set at 90% of the font size.
    QFont small = labelOutputFolderNotice->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    labelOutputFolderNotice->setFont(small);
    folder->addWidget(LabelOutputFolder, 0, 0);
    folder->addWidget(EditOutputFolder, 0, 1);
    folder->addWidget(ButtonSelectOuputFolder, 0, 2);
    folder->addWidget(labelOutputFolderNotice, 1, 0, 1, 3);
    folder->setColumnStretch(1, 1);
    layout->addWidget(GroupBoxOutputFolder);

    ButtonConverter = Button(client, "ButtonConverter", 120, 35);
    layout->addWidget(ButtonConverter, 0, Qt::AlignHCenter);

    connect(ButtonAdd, &QPushButton::clicked, this, [this] { ActionAddFile(); });
    connect(ButtonRemove, &QPushButton::clicked, this, [this] { ActionRemoveFile(); });
    connect(ButtonClearAll, &QPushButton::clicked, this, [this] { ActionClearAllFile(); });
    connect(ButtonMoveUp, &QPushButton::clicked, this, [this] { ActionMoveUp(); });
    connect(ButtonMoveDown, &QPushButton::clicked, this, [this] { ActionMoveDown(); });
    connect(ButtonConverter, &QPushButton::clicked, this, [this] { ButtonConverterClick(); });
    // `Open` reloads the dialog with the current device's values each time.
    connect(ButtonSettingAdvance, &QPushButton::clicked, this, [this] { frmSettingAdvance->Open(); });
    connect(ButtonSelectOuputFolder, &QPushButton::clicked, this, [this] { ButtonSelectOuputFolderClick(); });
    // `activated` fires only on the user's choice, so `setCurrentIndex` in `ShowDeviceNames` does
    // not call `DeviceChanged`.
    connect(ComboBoxOutputFormat, &QComboBox::activated, this, [this](int index) { DeviceChanged(index); });
    // A folder typed by the user is the next start's folder too.
    connect(EditOutputFolder, &QLineEdit::editingFinished, this, [this] {
        if (!EditOutputFolder->text().trimmed().isEmpty())
            Remember(*FCommon, "folder", EditOutputFolder->text().trimmed().toStdString());
    });
}

void TfrmMain::CreateMenus() {
    // Menus and entries start without text; `ApplyCaptions` fills them by object name.
    auto menu = [this](const char* name) {
        QMenu* m = menuBar()->addMenu(QString());
        m->setObjectName(name);
        return m;
    };
    auto entry = [](QMenu* m, const char* name) {
        QAction* a = m->addAction(QString());
        a->setObjectName(name);
        return a;
    };
    N_Control = menu("N_Control");
    N_Add = entry(N_Control, "N_Add");
    N_BatchAdd = entry(N_Control, "N_BatchAdd");
    N_Remove = entry(N_Control, "N_Remove");
    N_ClearAll = entry(N_Control, "N_ClearAll");
    N_Splitter1 = entry(N_Control, "N_Splitter1");
    // Named separators: the language file can turn each back into an entry or keep it as a
    // separator (see `ApplyCaptions`).
    N_Splitter1->setSeparator(true);
    N_Convert = entry(N_Control, "N_Convert");
    N_Splitter2 = entry(N_Control, "N_Splitter2");
    N_Splitter2->setSeparator(true);
    N_Exit = entry(N_Control, "N_Exit");
    N_Options = menu("N_Options");
    N_Setting = entry(N_Options, "N_Setting");
    N_Tools = menu("N_Tools");
    N_ViewLog = entry(N_Tools, "N_ViewLog");
    N_Help = menu("N_Help");
    N_LocalHelp = entry(N_Help, "N_LocalHelp");
    N_HomePage = entry(N_Help, "N_HomePage");
    N_Support = entry(N_Help, "N_Support");
    N_FeedBack = entry(N_Help, "N_FeedBack");
    N_Update = entry(N_Help, "N_Update");
    // This separator has no object name, so no caption key reaches it.
    N_Help->addSeparator();
    // "N_About" gets its text from `Tr` in `LoadLanguage`, not from `ApplyCaptions`.
    N_About = N_Help->addAction(QString());
    N_About->setObjectName("N_About");

    // The desktop's standard keys.
    N_Add->setShortcut(QKeySequence::Open);
    N_BatchAdd->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    N_Exit->setShortcut(QKeySequence::Quit);
    // Both Delete and Backspace remove the selected rows.
    N_Remove->setShortcuts({QKeySequence(QKeySequence::Delete), QKeySequence(Qt::Key_Backspace)});
    // Both the main Return key and the keypad Enter start or stop.
    N_Convert->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    N_LocalHelp->setShortcut(QKeySequence::HelpContents);
    // Select all is the list's: the text boxes keep their own Ctrl+A.
    SelectAllRows = new QAction(this);
    SelectAllRows->setObjectName("SelectAllRows");
    SelectAllRows->setShortcut(QKeySequence::SelectAll);
    // Added to the window so the shortcut works wherever focus is in it.
    addAction(SelectAllRows);
    connect(SelectAllRows, &QAction::triggered, this, [this] { ListViewFiles->selectAll(); });
    // These entries go through the buttons, so menu and button share one path.
    connect(N_Add, &QAction::triggered, this, [this] { ButtonAdd->click(); });
    connect(N_Remove, &QAction::triggered, this, [this] { ButtonRemove->click(); });
    connect(N_ClearAll, &QAction::triggered, this, [this] { ButtonClearAll->click(); });
    connect(N_BatchAdd, &QAction::triggered, this, [this] {
        // Starts where files were last added from.
        if (frmBatchAdd->editFolder->text().isEmpty())
            frmBatchAdd->editFolder->setText(
                Q(app::TIniFile(FCommon->GetIniConfigFileName()).ReadString("setting", "addFolder", "")));
        frmBatchAdd->show();
        frmBatchAdd->raise();
    });
    // The menu's Start entry acts like the convert button.
    connect(N_Convert, &QAction::triggered, this, [this] { ButtonConverterClick(); });
    // Goes through `closeEvent`, with its question during a run.
    connect(N_Exit, &QAction::triggered, this, [this] { close(); });
    connect(N_Setting, &QAction::triggered, this, [this] {
        frmSetting->show();
        frmSetting->raise();
    });
    // The log is opened like any other target, through the common open path.
    connect(N_ViewLog, &QAction::triggered, this, [this] { FCommon->visitHyperLink(FCommon->GetLogFileName()); });
    connect(N_LocalHelp, &QAction::triggered, this, [this] { FCommon->shellForHelpUrl(); });
    connect(N_HomePage, &QAction::triggered, this, [this] { FCommon->shellForHomePageUrl(); });
    connect(N_Update, &QAction::triggered, this, [this] { FCommon->shellForUpdateUrl(); });
    connect(N_About, &QAction::triggered, this, [this] { ShowAbout(); });
    connect(N_Support, &QAction::triggered, this, [this] { FCommon->shellForSupportEmail(); });
    connect(N_FeedBack, &QAction::triggered, this, [this] { FCommon->shellForFeedback(); });
}

// ---- Start-up ----

void TfrmMain::showEvent(QShowEvent* event) {
    // The base class runs first. The flag makes the rest run once, since a window restored from
    // minimized is shown again.
    QMainWindow::showEvent(event);
    if (FStarted) return;
    FStarted = true;
    FormShow();
    // Where the user left it last time, else a comfortable first size within
    // the screen, centred.
    const QByteArray geometry = QByteArray::fromBase64(QByteArray::fromStdString(
        app::TIniFile(FCommon->GetIniConfigFileName()).ReadString("setting", "geometry", "")));
    if (!geometry.isEmpty() && restoreGeometry(geometry)) {
        // A place remembered under another scale or screen layout may lie
        // partly off every screen: the whole window, title bar included, is
        // brought onto the screen it is most on.
        const QRect frame = frameGeometry();
        QScreen* best = nullptr;
        // Starting at −1 lets the first screen win even with no overlap, so `best` is set whenever
        // any screen exists.
        int bestArea = -1;
        for (QScreen* s : QGuiApplication::screens()) {
            const QRect common = s->availableGeometry().intersected(frame);
            const int area = common.isEmpty() ? 0 : common.width() * common.height();
            if (area > bestArea) best = s, bestArea = area;
        }
        if (best) {
            const QRect kept = KeptOnScreen(frame, best->availableGeometry());
            // `resize` takes the size without the frame. Example: frame 1000×800 around a 980×770
            // window leaves 20×30 of decoration, so a kept 900×700 frame gives resize(880, 670).
            if (kept.size() != frame.size())
                resize(kept.width() - (frame.width() - width()), kept.height() - (frame.height() - height()));
            // `move` places the frame's top left corner, title bar included.
            move(kept.topLeft());
        }
        return;
    }
    // The first size is at least 720×540 and never smaller than what the layout already asked for.
    resize(std::max(width(), 720), std::max(height(), 540));
    if (QScreen* s = screen()) {
        QRect frame = frameGeometry();
        // Centred on the part of the screen not taken by panels.
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TfrmMain::FormShow() {
    // The log starts empty before anything of this start is written to it:
    // damaged profiles and a library that would not load stay in it.
    FCore->StartLog();
    // Texts come before profiles, so device names and errors found while loading read in the
    // chosen language.
    LoadLanguage();
    LoadProfile();

    std::string folder = FCommon->GetDefaultOutputFolder();
    // A trailing slash marks the text as a folder.
    if (folder.empty() || folder.back() != '/') folder += '/';
    app::TfrmCommon::CreateFolder(folder);
    EditOutputFolder->setText(Q(folder));

    // A failure only warns; the window stays usable, and the log keeps the details.
    if (!FCore->LoadLibraries()) ShowMessageBox(Q(FTexts.strLanguage_MsgDontLoadAVLib));
}

void TfrmMain::LoadLanguage() {
    FTexts = app::LoadLanguage(*FCommon);
    // The toolkit's own texts (Yes, No, the file dialog) in the same language.
    QCoreApplication::removeTranslator(FToolkitTexts.get());
    // Language 1 takes the Simplified Chinese toolkit texts and 3 the Japanese; any other takes
    // none.
    const char* toolkit = FCommon->iLanguage == 1 ? "qtbase_zh_CN" : FCommon->iLanguage == 3 ? "qtbase_ja" : nullptr;
    if (toolkit && FToolkitTexts->load(toolkit, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(FToolkitTexts.get());
    FTitle = Q(FTexts.ApplicationTitle);
    setWindowTitle(FTitle);
    // The main window and its four dialogs, each under its own object name's section.
    for (QWidget* window :
         std::initializer_list<QWidget*>{this, frmSettingAdvance, frmBatchAdd, frmSetting, frmHelpDialog})
        ApplyCaptions(window, FTexts);
    frmSetting->ApplyTexts(FTexts);
    // Set again because `ApplyCaptions` may have set the main window's title from its own
    // "Caption" key.
    setWindowTitle(FTitle);
    // Keys in column order; the progress column's caption is "columns3".
    const char* columns[kColumns] = {"columns0", "columns1", "columns2", "columnSize", "columnFrameRate", "columns3"};
    for (int c = 0; c < kColumns; ++c)
        ListViewFiles->horizontalHeaderItem(c)->setText(Q(FTexts.Caption("frmMain", columns[c])));
    // The menu's Start entry keeps its own caption until a run starts or stops.
    ButtonConverter->setText(Q(FTexts.strCommonButtonConverterStart));
    N_About->setText(Tr("textAbout", "About"));
    LabelEmptyList->setText(Tr("textEmptyListHint", "Drop video files here or press Add"));
    frmBatchAdd->buttonBrowse->setToolTip(Tr("textChooseFolder", "Choose the folder"));
    // Tooltips here are language texts too, so they follow each language change.
    ShowHelpLinks();
    frmHelpDialog->update();
}

// Each argument fills its place, %1, %2 and so on, in the text for `key`, or in `english` when the
// language file lacks it.
QString TfrmMain::Tr(const char* key, const char* english, const QStringList& args) const {
    std::vector<std::string> values;
    for (const QString& a : args) values.push_back(a.toStdString());
    return Q(FTexts.Text(key, english, values));
}

// An empty address disables its entry and says why in the tooltip.
void TfrmMain::ShowHelpLinks() {
    const std::pair<QAction*, const std::string*> links[] = {{N_HomePage, &FCommon->strCommonHomepageUrl},
                                                             {N_Update, &FCommon->strCommonUpdateUrl},
                                                             {N_Support, &FCommon->strCommonSupportEmail}};
    for (const auto& [action, address] : links) {
        action->setEnabled(!address->empty());
        action->setToolTip(address->empty() ? Tr("textLinkMissing", "The product file names no address for this.")
                                            : Q(*address));
    }
    // A menu hides its entries' tooltips unless told to show them.
    N_Help->setToolTipsVisible(true);
}

void TfrmMain::LoadProfile() {
    // Profiles are loaded before the remembered device is looked up in the catalogue.
    FCore->LoadProfiles(true);
    // The device chosen last time, while it is still there.
    const std::string device = app::TIniFile(FCommon->GetIniConfigFileName()).ReadString("setting", "device", "");
    const auto& entries = Catalogue().arrayCommonProfiles;
    for (std::size_t i = 0; i < entries.size() && !device.empty(); ++i) {
        // Matched by English title, the value `DeviceChanged` stores. The active device is not
        // selected again.
        if (entries[i].strPfTitle_en != device || static_cast<int>(i) == Catalogue().ActiveIndex) continue;
        try {
            FCore->SelectDevice(static_cast<int>(i));
        } catch (const std::exception& e) {
            // A device that cannot be taken is logged; the current one stays.
            FCore->Log(e.what());
        }
        break;
    }
    ShowDeviceNames();
    ShowDeviceValues();
}

void TfrmMain::ShowDeviceNames() {
    ComboBoxOutputFormat->clear();
    // The flag picks the Chinese names for language 1. Item i of the combo is catalogue entry i,
    // so a combo index is a catalogue index.
    const std::vector<std::string> names = Catalogue().DeviceNames(FCommon->iLanguage == 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The language file's name for a device the profile names only in English and Chinese.
        const std::string own = FTexts.DeviceName(Catalogue().arrayCommonProfiles[i].strPfTitle_en);
        // An empty name from the language file falls back to the catalogue's name.
        ComboBoxOutputFormat->addItem(Q(own.empty() ? names[i] : own));
    }
    ComboBoxOutputFormat->setCurrentIndex(Catalogue().ActiveIndex);
}

void TfrmMain::DeviceChanged(int index) {
    // A negative index or the active device changes nothing.
    if (index < 0 || index == Catalogue().ActiveIndex) return;
    try {
        FCore->SelectDevice(index);
    } catch (const std::exception& e) {
        // On failure the combo goes back to the active device, so the combo and the core agree.
        ComboBoxOutputFormat->setCurrentIndex(Catalogue().ActiveIndex);
        ShowMessageBox(Q(e.what()));
        return;
    }
    // Stored by English title, which `LoadProfile` matches at the next start.
    Remember(*FCommon, "device", Catalogue().arrayCommonProfiles[static_cast<std::size_t>(index)].strPfTitle_en);
    ShowDeviceValues();
    // An open advanced-settings dialog shows the new device's values, so
    // its OK never writes one device's values into another.
    if (frmSettingAdvance->isVisible()) frmSettingAdvance->Open();
}

void TfrmMain::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    // `bFirstShow` is true only until the first paint.
    if (!bFirstShow) return;
    bFirstShow = false;
    // Shown after this paint has finished, above the window, without blocking it.
    // Not while files given at start are being opened: the user knows what to do.
    if (FCommon->isDisplayHelpDialog())
        QTimer::singleShot(0, this, [this] {
            // Checked when the timer fires, not when it was set, so files added from the command
            // line meanwhile still keep the help away.
            if (FAdding || !Run().Rows().empty()) return;
            frmHelpDialog->show();
            frmHelpDialog->raise();
        });
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (Converting()) {
        // Rows converting and rows waiting, counted for the question.
        int running = 0, waiting = 0;
        for (const app::TListRow& row : Run().Rows()) {
            running += row.State == app::TRowState::Converting;
            waiting += row.State == app::TRowState::Waiting;
        }
        if (!ShowQuestionBox(Tr("textCloseQuestion", "Running: %1, waiting: %2. Stop the conversion and quit?",
                                {QString::number(running), QString::number(waiting)}))) {
            // Ignoring the event keeps the window open and the run going.
            event->ignore();
            return;
        }
    }
    // Workers end before the window goes (unfinished files removed); no
    // prompt on the way out.
    FClosing = true;
    if (Converting()) Run().Stop();
    // Saved after any stop, so the next start opens where this window was.
    Remember(*FCommon, "geometry", saveGeometry().toBase64().toStdString());
    // Open dialogs go with the window.
    for (QWidget* w : std::initializer_list<QWidget*>{frmSettingAdvance, frmBatchAdd, frmSetting, frmHelpDialog})
        w->hide();
    QMainWindow::closeEvent(event);
}

// ---- Interaction ----

void TfrmMain::ShowMessageBox(const QString& text) {
    // No icon; the title is the application title of the current language.
    QMessageBox box(QMessageBox::NoIcon, FTitle, text, QMessageBox::Ok, this);
    box.exec();
}

bool TfrmMain::ShowQuestionBox(const QString& text) {
    return QMessageBox::question(this, FTitle, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QStringList TfrmMain::AskOpenFiles() {
    // Opens where the last files were added from.
    const QString folder = Q(app::TIniFile(FCommon->GetIniConfigFileName()).ReadString("setting", "addFolder", ""));
    // The filter lists the readable extensions first, then groups, then all files.
    const QStringList files = QFileDialog::getOpenFileNames(this, Tr("textOpenVideoFiles", "Open video files"), folder,
                                                            OpenDialogFilter(&FTexts));
    // The folder of the first chosen file is the next dialog's start folder.
    if (!files.isEmpty()) Remember(*FCommon, "addFolder", fs::path(files.first().toStdString()).parent_path().string());
    return files;
}

QString TfrmMain::AboutText() const {
    // The version line comes first; library versions follow only when the encoder libraries
    // loaded.
    QString text = FTitle + "\n" + Tr("textVersion", "Version %1", {ZC_VERSION});
    avbind::TFFLoader& loader = avbind::FFLoader();
    if (loader.Loaded(avbind::EncoderLibraries))
        for (avbind::TLibrary lib : {avbind::TLibrary::avCodec, avbind::TLibrary::avFormat, avbind::TLibrary::avFilter})
            text += "\n" + QString("%1 %2").arg(avbind::LibraryItem(lib).Name, Q(loader.VersionText(lib)));
    return text;
}

void TfrmMain::ShowAbout() { QMessageBox::about(this, Tr("textAboutTitle", "About %1", {FTitle}), AboutText()); }

TfrmMain::TSummaryChoice TfrmMain::ShowRunSummary(const QString& text) {
    QMessageBox box(QMessageBox::Warning, FTitle, text, QMessageBox::Close, this);
    // Opening the folder is the default button. Close, Escape or any other way out counts as
    // Close.
    QPushButton* folder = box.addButton(Tr("textOpenOutputFolder", "Open output folder"), QMessageBox::AcceptRole);
    QPushButton* log = box.addButton(Tr("textOpenLog", "Open log"), QMessageBox::ActionRole);
    box.setDefaultButton(folder);
    box.exec();
    if (box.clickedButton() == folder) return TSummaryChoice::OpenFolder;
    if (box.clickedButton() == log) return TSummaryChoice::OpenLog;
    return TSummaryChoice::Close;
}

QString TfrmMain::AskFolder(const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(this, caption, start);
}

// ---- The list ----

QProgressBar* TfrmMain::ExistingRowBar(int row) const {
    // The bar lives inside the cell's container widget, not in the cell itself.
    QWidget* cell = ListViewFiles->cellWidget(row, kProgressColumn);
    return cell ? cell->findChild<QProgressBar*>() : nullptr;
}

// Row numbers outside the table give null. Otherwise the bar is made when missing.
QProgressBar* TfrmMain::RowBar(int row) {
    if (row < 0 || row >= ListViewFiles->rowCount()) return nullptr;
    if (!ExistingRowBar(row)) MakeRowBar(row);
    return ExistingRowBar(row);
}

void TfrmMain::MakeRowBar(int row) {
    // Placed over the progress cell, 2 pixels in from its top and bottom.
    auto* cell = new QWidget;
    auto* layout = new QVBoxLayout(cell);
    // The container's margins give the bar its 2-pixel inset.
    layout->setContentsMargins(0, 2, 0, 2);
    auto* bar = new QProgressBar(cell);
    bar->setRange(0, 100);
    bar->setAlignment(Qt::AlignCenter);
    layout->addWidget(bar);
    ListViewFiles->setCellWidget(row, kProgressColumn, cell);
    // Counts bars made. `ShowBarsInView` sweeps them once the count is high.
    ++FBarCount;
    // A new bar shows its row's state at once.
    ShowRowState(row);
}

void TfrmMain::ShowBarsInView() {
    const int rows = ListViewFiles->rowCount();
    const int height = ListViewFiles->viewport()->height();
    if (rows == 0 || height <= 0) return;
    // `rowAt` gives −1 when no row is at that height.
    const int first = std::max(ListViewFiles->rowAt(0), 0);
    int last = ListViewFiles->rowAt(height - 1);
    if (last < 0) last = rows - 1;  // the rows end above the bottom
    // Bars of rows far out of view go once there are many of them (the count
    // may be high after rows were removed: the sweep counts afresh).
    constexpr int kMostBars = 300, kMargin = 50;
    // Example: more than 300 bars with rows 400 to 420 in view keeps the bars of rows 350 to 470
    // and deletes the rest. The count then holds only the kept bars.
    if (FBarCount > kMostBars) {
        FBarCount = 0;
        for (int r = 0; r < rows; ++r) {
            QWidget* cell = ListViewFiles->cellWidget(r, kProgressColumn);
            if (!cell) continue;
            if (r >= first - kMargin && r <= last + kMargin) {
                ++FBarCount;
                continue;
            }
            // At once, not later: every child of the list moves at each scroll.
            ListViewFiles->removeCellWidget(r, kProgressColumn);
            delete cell;
        }
    }
    // Every row in view then gets a bar.
    for (int r = first; r <= last; ++r)
        if (!ExistingRowBar(r)) MakeRowBar(r);
}

void TfrmMain::RefreshList(int selectRow) {
    // The table mirrors the run's rows by index; row i of the table is `Rows()[i]`.
    const std::vector<app::TListRow>& rows = Run().Rows();
    // Columns sized to their contents are measured again (over a thousand
    // rows) at every cell set in a shown list: measured once, after.
    QHeaderView* header = ListViewFiles->horizontalHeader();
    // Sizing to contents is switched off while cells are set and back on at the end.
    for (int c = 1; c < kProgressColumn; ++c) header->setSectionResizeMode(c, QHeaderView::Interactive);
    // Fewer rows drop the table's surplus rows with their items and bars.
    ListViewFiles->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const app::TListRow& row = rows[static_cast<std::size_t>(i)];
        // The file's name; its whole path is the tooltip and the item's data.
        const QString texts[kProgressColumn] = {Q(fs::path(row.Path).filename().string()), Q(row.StartText),
                                                Q(row.DurationText), Q(row.SizeText), Q(row.FrameRateText)};
        for (int c = 0; c < kProgressColumn; ++c) {
            QTableWidgetItem* item = ListViewFiles->item(i, c);
            // Existing items are reused; only new rows get items.
            if (!item) ListViewFiles->setItem(i, c, item = new QTableWidgetItem);
            item->setText(texts[c]);
        }
        // The path's bytes, kept as given, since a file name need not be UTF-8.
        ListViewFiles->item(i, 0)->setData(Qt::UserRole, QByteArray::fromStdString(row.Path));
        ListViewFiles->item(i, 0)->setToolTip(Q(row.Path));
        ShowRowState(i);
    }
    // Out-of-range or negative `selectRow` leaves the selection as it is.
    if (selectRow >= 0 && selectRow < ListViewFiles->rowCount()) {
        ListViewFiles->selectRow(selectRow);
        ListViewFiles->setCurrentCell(selectRow, 0);
    }
    for (int c = 1; c < kProgressColumn; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // The hint shows only over an empty list.
    LabelEmptyList->setVisible(rows.empty());
    // Bars for rows now in view, and the sweep when too many exist.
    ShowBarsInView();
    ListViewFiles->viewport()->update();
}

void TfrmMain::ReportLeftOut() {
    // Taking the count clears it, so each add reports only its own left-out files.
    if (const int left = Run().TakeLeftOutAsListed(); left > 0)
        // A note in the status line: nothing went wrong, nothing to answer.
        statusBar()->showMessage(
            left == 1 ? Tr("textLeftOutOne", "1 file is in the list already and was not added again.")
                      : Tr("textLeftOutMany", "%1 files are in the list already and were not added again.",
                           {QString::number(left)}),
            10000);
}

// `ProfileSummary` describes the values of `VideoProfile()`, in the current language.
void TfrmMain::ShowDeviceValues() {
    // The values a conversion would use, under the device, which keeps its
    // own name; values applied in the advanced settings are marked as such.
    const QString values = Q(app::ProfileSummary(VideoProfile(), &FTexts));
    LabelAppliedValues->setText(FCore->DeviceValuesApplied()
                                    ? Q(FTexts.Caption("frmMain", "textValuesApplied")) + " " + values
                                    : values);
    // Shown each time, since a label set earlier may be hidden.
    LabelAppliedValues->show();
}

void TfrmMain::ShowListProgress() {
    // When idle, the title goes back to the plain application title.
    if (!Converting()) {
        setWindowTitle(FTitle);
        return;
    }
    const app::TListProgress all = Run().ListProgress();
    // A negative time means the time left is unknown; the part is then omitted.
    const QString left = all.SecondsLeft < 0
                             ? QString()
                             : " \u00b7 " + Tr("textTimeLeft", "%1 left", {Q(app::ClockText(all.SecondsLeft))});
    // Reads like "42% · 3:10 left — title", the percent of the whole list first.
    setWindowTitle(QString::number(all.Percent) + "%" + left + " \u2014 " + FTitle);
}

void TfrmMain::ShowRowState(int index) {
    if (index < 0 || index >= static_cast<int>(Run().Rows().size())) return;
    const app::TListRow& row = Run().Rows()[static_cast<std::size_t>(index)];
    // A row that never ran shows an empty bar; afterwards its state stays.
    const bool fresh = row.State == app::TRowState::Waiting && !Converting();
    QString tip = Q(app::RowStateText(row.State, &FTexts));
    if (!row.Reason.empty()) tip += ": " + Q(row.Reason);
    // A finished row's tooltip adds the output file.
    if (row.State == app::TRowState::Done) tip += "\n" + Q(row.Output);
    // A row out of view has no bar yet: it gets this state when it is made.
    if (QProgressBar* bar = ExistingRowBar(index)) {
        bar->setValue(row.Progress);
        bar->setTextVisible(!fresh);
        // Converting shows the percent; any other state shows its name inside the bar.
        if (row.State == app::TRowState::Converting)
            bar->setFormat("%p%");
        else
            bar->setFormat(Q(app::RowStateText(row.State, &FTexts)));
        bar->setToolTip(fresh ? QString() : tip);
    }
    // Every row update also refreshes the list's progress in the title.
    ShowListProgress();
    if (QTableWidgetItem* name = ListViewFiles->item(index, 0))
        name->setToolTip(Q(row.Path) + (fresh ? QString() : "\n" + tip));
}

// True when `add` was queued instead of run. A run is checked before a scan, so during a run every
// add waits for its end. Each queued `add` calls its method again, which checks both states anew.
bool TfrmMain::HoldForLater(std::function<void()> add) {
    if (Converting()) {
        // A running list does not change: what comes now is added when it ends.
        FAfterRun.push_back(std::move(add));
        statusBar()->showMessage(Tr("textAddedAfterRun", "Added to the list when the conversion ends."), 10000);
        return true;
    }
    // A folder scan keeps the window answering (a second start, a drop):
    // what comes meanwhile is added after the scan, in turn.
    if (FAdding) {
        FAfterAdding.push_back(std::move(add));
        return true;
    }
    return false;
}

void TfrmMain::Adding(const std::function<void()>& work) {
    // `FAdding` covers only the work; the queued adds run after it is cleared, so none of them is
    // queued again.
    FAdding = true;
    work();
    FAdding = false;
    while (!FAfterAdding.empty()) {
        // Taken off the front before it runs, in arrival order; an add queued while it runs joins
        // the end of the queue.
        const std::function<void()> next = std::move(FAfterAdding.front());
        FAfterAdding.erase(FAfterAdding.begin());
        next();
    }
}

void TfrmMain::AddFileToListView(const QString& path) {
    // The path is captured by value, because the queued call runs after this one returns.
    if (HoldForLater([this, path] { AddFileToListView(path); })) return;
    Adding([&] { Run().AddFile(path.toStdString()); });
    RefreshList();
    ReportLeftOut();
}

void TfrmMain::addDirectorieToListView(const QString& folder, bool includeSubFolders, const QString& extension) {
    // Captured by value, as the queued call outlives this one.
    if (HoldForLater([=, this] { addDirectorieToListView(folder, includeSubFolders, extension); })) return;
    Adding([&] {
        // "*" (or nothing) means every file the converter takes, not notes or pictures.
        if (extension.isEmpty() || extension == "*")
            Run().AddFolder(folder.toStdString(), includeSubFolders, app::ReadableExtensions());
        else
            Run().AddFolder(folder.toStdString(), includeSubFolders, extension.toStdString());
    });
    RefreshList();
    ReportLeftOut();
}

void TfrmMain::AddDroppedPaths(const QStringList& paths) {
    std::vector<std::string> local;
    // The file system's own bytes, so names that are not UTF-8 reach the run unchanged.
    for (const QString& path : paths) local.push_back(QFile::encodeName(path).toStdString());
    AddLocalPaths(local);
}

void TfrmMain::AddLocalPaths(const std::vector<std::string>& paths) {
    // Queued with a copy of the paths.
    if (HoldForLater([this, paths] { AddLocalPaths(paths); })) return;
    Adding([&] {
        const std::vector<std::string> extensions = app::ReadableExtensions();
        for (const std::string& path : paths) {
            std::error_code ec;
            // Folders are scanned with subfolders for readable extensions. A path whose kind
            // cannot be read is handed to `AddFile` as a file.
            if (fs::is_directory(path, ec))
                Run().AddFolder(path, true, extensions);
            else
                Run().AddFile(path);
        }
    });
    RefreshList();
    ReportLeftOut();
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
    // Any URL drag is accepted here; `dropEvent` keeps only local files.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    // A drop with no local file is not accepted.
    if (paths.isEmpty()) return;
    event->acceptProposedAction();
    AddDroppedPaths(paths);
}

void TfrmMain::ActionAddFile() {
    // Not queued: the Add button and menu entry are disabled during a run, and a scan lets no user
    // input through.
    for (const QString& file : AskOpenFiles()) Run().AddFile(file.toStdString());
    RefreshList();
    ReportLeftOut();
}

void TfrmMain::ActionRemoveFile() {
    std::vector<int> rows;
    // Row numbers of the selection, in selection order; `Remove` takes them all at once.
    for (const QModelIndex& index : ListViewFiles->selectionModel()->selectedRows()) rows.push_back(index.row());
    if (rows.empty()) return;
    Run().Remove(rows);
    RefreshList();
}

void TfrmMain::ActionClearAllFile() {
    Run().Clear();
    RefreshList();
}

void TfrmMain::ActionMoveUp() { MoveSelectedRows(-1); }

void TfrmMain::ActionMoveDown() { MoveSelectedRows(+1); }

// Example moving up: rows {2, 3, 5} become {1, 2, 4}. Moving down, rows are taken from the bottom
// so none moves into a row still to move. The loop stops at the first row that cannot move; when
// that is the first one, nothing has changed and nothing is refreshed.
void TfrmMain::MoveSelectedRows(int step) {
    std::vector<int> rows;
    for (const QModelIndex& index : ListViewFiles->selectionModel()->selectedRows()) rows.push_back(index.row());
    if (rows.empty()) return;
    // The selected rows move together, one place, while the first (or last) can.
    std::sort(rows.begin(), rows.end());
    if (step > 0) std::reverse(rows.begin(), rows.end());
    for (int& row : rows) {
        if (!(step < 0 ? Run().MoveUp(row) : Run().MoveDown(row))) return;
        row += step;
    }
    // The last moved row becomes the current selection; the others are added back below.
    RefreshList(rows.back());
    for (int row : rows)
        ListViewFiles->selectionModel()->select(ListViewFiles->model()->index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// ---- The run ----

void TfrmMain::ButtonConverterClick() {
    // `EnableForm` enables the Add button only while idle, so its state tells Start from Stop.
    if (ButtonAdd->isEnabled())
        ActionStart();
    else
        ActionStop();
}

void TfrmMain::ActionStart() {
    if (Run().Rows().empty()) {
        ShowMessageBox(Tr("textListEmpty", "The list is empty: add the files to convert first."));
        return;
    }
    bool started = false;
    try {
        // Runs with the core's values, the typed output folder and the stored jobs. A throw means
        // the run could not be set up at all.
        started = Run().Start(FCore->Values(), EditOutputFolder->text().toStdString(), FCore->StoredJobs());
    } catch (const std::exception& e) {
        ShowMessageBox(Q(e.what()));
        return;
    }
    // The form is locked only when a run really started.
    if (started) EnableForm(false);
    RefreshList();
    // No task could be made: every row says why.
    if (!started) ReportRun();
}

void TfrmMain::ActionStop() {
    // Ends the run; RunEnded follows from inside it.
    Run().Stop();
}

void TfrmMain::RunEnded() {
    // Unlocks the form and refreshes the rows even while closing; only the report is skipped.
    EnableForm(true);
    RefreshList();
    ShowListProgress();
    if (FClosing) return;
    // Told once the encoder's final notice has been delivered, so no worker
    // or delivery thread waits on the question; files that came during the
    // run join the list after the run's report.
    QTimer::singleShot(0, this, [this] {
        // Checked again: a close may come before the queued call runs.
        if (FClosing) return;
        ReportRun();
        std::vector<std::function<void()>> held;
        // Swapped out first, so adds queued while these run wait for the next run's end.
        held.swap(FAfterRun);
        for (const auto& add : held) add();
    });
}

void TfrmMain::Notify(const QString& text) {
    // The desktop's notification service, when there is one; nothing otherwise.
    QDBusInterface service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications");
    if (!service.isValid()) return;
    // The arguments are the app name, 0 for a new notice, the icon name, summary, body, no
    // actions, no hints, and 5000 ms on screen. The call does not wait for an answer.
    service.asyncCall("Notify", FTitle, 0u, QString("zconverter"), FTitle, text, QStringList(), QVariantMap(), 5000);
}

void TfrmMain::ReportRun() {
    const app::TRunCounts counts = Run().Counts();
    // Seen from elsewhere too: a run often ends while the window is in the background.
    if (!isActiveWindow() || !FCommon->isDisplayHowToUseItunes()) Notify(Q(Run().SummaryText(8, &FTexts)));
    // All rows converted or skipped means no summary dialog, only the optional question on what to
    // do next.
    if (counts.Converted + counts.Skipped == static_cast<int>(Run().Rows().size())) {
        if (!FCommon->isDisplayHowToUseItunes() || !ShowQuestionBox(Q(FTexts.strLanguage_MsgProcessFinished))) return;
        FCommon->visitHyperLink(EditOutputFolder->text().toStdString());
        FCommon->shellForHowToUseItunes();
        return;
    }
    // Otherwise the summary dialog opens, and its choice opens the folder or the log.
    switch (ShowRunSummary(Q(Run().SummaryText(8, &FTexts)))) {
    case TSummaryChoice::OpenFolder: FCommon->visitHyperLink(EditOutputFolder->text().toStdString()); break;
    case TSummaryChoice::OpenLog: FCommon->visitHyperLink(FCommon->GetLogFileName()); break;
    case TSummaryChoice::Close: break;
    }
}

void TfrmMain::EnableForm(bool idle) {
    // The convert button and its menu entry stay enabled in both states: they switch between Start
    // and Stop.
    for (QWidget* w : std::initializer_list<QWidget*>{ButtonAdd, ButtonRemove, ButtonClearAll, ButtonMoveUp,
                                                      ButtonMoveDown, ButtonSettingAdvance, ButtonSelectOuputFolder,
                                                      EditOutputFolder, ComboBoxOutputFormat})
        w->setEnabled(idle);
    for (QAction* a : {N_Add, N_BatchAdd, N_Remove, N_ClearAll}) a->setEnabled(idle);
    // One caption for button and menu entry, from the current language.
    const QString caption = Q(idle ? FTexts.strCommonButtonConverterStart : FTexts.strCommonButtonConverterStop);
    ButtonConverter->setText(caption);
    N_Convert->setText(caption);
}

void TfrmMain::ButtonSelectOuputFolderClick() {
    // The desktop's own folder dialog (path field, bookmarks, new folder),
    // under the folder chooser's caption.
    const QString folder = AskFolder(Q(FTexts.Caption("frmDirectory", "Caption")), EditOutputFolder->text());
    // A cancelled dialog returns an empty text and changes nothing.
    if (folder.isEmpty()) return;
    EditOutputFolder->setText(folder);
    // The chosen folder is the next start's folder.
    Remember(*FCommon, "folder", folder.toStdString());
}

std::unique_ptr<QMenu> TfrmMain::CreateRowMenu(int index) {
    auto menu = std::make_unique<QMenu>(this);
    // A bad index gives an empty menu.
    if (index < 0 || index >= static_cast<int>(Run().Rows().size())) return menu;
    // A copy: the entries' calls keep the row's paths even when the list changes before they run.
    const app::TListRow row = Run().Rows()[static_cast<std::size_t>(index)];
    auto entry = [&](const char* name, const QString& text, auto act) {
        QAction* a = menu->addAction(text);
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, act);
        return a;
    };
    // Remove acts on the selection and is disabled during a run.
    entry("RowRemove", N_Remove->text(), [this] { ActionRemoveFile(); })->setEnabled(!Converting());
    entry("RowOpenFolder", Tr("textRowOpenFolder", "Open containing folder"),
          [this, row] { FCommon->visitHyperLink(fs::path(row.Path).parent_path().string()); });
    // A finished row offers its output; any other row with a reason offers the reason.
    if (row.State == app::TRowState::Done)
        entry("RowOpenOutput", Tr("textRowOpenOutput", "Open output"), [this, row] { FCommon->visitHyperLink(row.Output); });
    else if (!row.Reason.empty())
        entry("RowShowReason", Tr("textRowShowReason", "Show reason"), [this, row] { ShowMessageBox(Q(row.Reason)); });
    return menu;
}

void TfrmMain::RowActivated(int index) {
    if (index < 0 || index >= static_cast<int>(Run().Rows().size())) return;
    const app::TListRow& row = Run().Rows()[static_cast<std::size_t>(index)];
    // A finished row opens its output. A row being converted does nothing, even with a reason; any
    // other row with a reason shows it.
    if (row.State == app::TRowState::Done)
        FCommon->visitHyperLink(row.Output);
    else if (row.State != app::TRowState::Converting && !row.Reason.empty())
        ShowMessageBox(Q(row.Reason));
}

void TfrmMain::TakeFilesFromElsewhere(const QByteArrayList& paths, int refused) {
    std::vector<std::string> local;
    // The paths' bytes are kept as they came from the other start.
    for (const QByteArray& path : paths) local.push_back(path.toStdString());
    // Cleared first, so the note below joins only what this add wrote, not an older message.
    if (refused > 0) statusBar()->clearMessage();
    // Goes through `AddLocalPaths`, so it waits during a run or a scan like a drop.
    if (!local.empty()) AddLocalPaths(local);
    if (refused > 0) {
        // Said beside whatever adding these noted.
        const QString note = Tr("textLinkRefused", "Files from another start that were not added: %1 (at most %2 are taken at once).",
                                {QString::number(refused), QString::number(kLinkMostPaths)});
        const QString before = statusBar()->currentMessage();
        // Appended to a message already there, e.g. the left-out count.
        statusBar()->showMessage(before.isEmpty() ? note : before + " " + note, 10000);
    }
    // Brought to the front either way: the user asked for the program.
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

} // namespace ui
