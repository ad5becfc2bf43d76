// zconverter: the converter's desktop program.
#include "app/ConversionRun.h"
#include "app/PathsAndLinks.h"
#include "app/ui/InstanceLink.h"
#include "app/ui/MainWindow.h"
#include "app/ui/PreviewWindow.h"
#include "app/ui/QtMainThread.h"
#include "avbind/FFLoad.h"
#include "avbind/Platform.h"
#include "encoder/Previewer.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("zconverter");
    QApplication::setDesktopFileName("zconverter");
    const QString icon = QString::fromStdString(avbind::ProgramFolder()) + "/zconverter.svg";
    QApplication::setWindowIcon(QIcon::fromTheme("zconverter", QFile::exists(icon) ? QIcon(icon) : QIcon()));

    // Files and folders named on the command line ("Open with" from a file
    // manager) become rows, as if dropped onto the list; when the program
    // runs already, its window takes them and this start ends.
    // Taken as bytes (the toolkit has removed its own options from argv): a
    // name need not be UTF-8 and must reach the list as the file system has it.
    QByteArrayList paths;
    for (int i = 1; i < argc; ++i) paths << QByteArray(argv[i]);
    const QString link = ui::InstanceLinkName(QString::fromStdString(app::TfrmCommon().GetConfigPath()));
    if (ui::HandToRunningInstance(link, paths)) return 0;

    // The thread that starts the binding is the main thread of the queue.
    avbind::TFFBinding binding;
    ui::TMainThreadWakeup wakeup;
    encoder::InstallPreviewer();
    ui::InstallPreviewWindowFactory();
    app::RaiseOpenFileLimit();

    ui::TfrmMain window;
    window.show();
    if (!paths.isEmpty()) {
        std::vector<std::string> local;
        for (const QByteArray& path : paths) local.push_back(path.toStdString());
        window.AddLocalPaths(local);
    }
    const ui::TInstanceLink later(
        link, [&window](const ui::TLinkMessage& more) { window.TakeFilesFromElsewhere(more.Paths, more.Refused); });
    return application.exec();
}
