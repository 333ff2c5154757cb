#pragma once

// Fixtures shared by the desktop tests: the preferences store, the model
// folders, generated media, a deliberately slow decoder, and a catcher for
// the window's modal message boxes.

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_test {

inline QSettings preferences() {
    return QSettings(QString::fromUtf8(vantrel_subtitles::APP_AUTHOR), QString::fromUtf8(vantrel_subtitles::APP_NAME));
}

inline void clear_preferences() {
    QSettings store(QString::fromUtf8(vantrel_subtitles::APP_AUTHOR), QString::fromUtf8(vantrel_subtitles::APP_NAME));
    store.clear();
    store.sync();
}

inline QStringList stored_keys() {
    QSettings store(QString::fromUtf8(vantrel_subtitles::APP_AUTHOR), QString::fromUtf8(vantrel_subtitles::APP_NAME));
    QStringList keys = store.allKeys();
    keys.sort();
    return keys;
}

// The installed copies a run makes of the read-only model; removed so that
// "no model" really means none.
inline void remove_installed_models() {
    std::error_code error;
    std::filesystem::remove_all(vantrel_subtitles::get_app_paths().data_dir / "parakeet-models", error);
}

// Runs ffmpeg on an argument list (no shell) and fails the test when it
// does not succeed.
inline bool run_ffmpeg(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-v", "error", "-y"} + arguments);
    if (!process.waitForFinished(60000)) return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A WAV file of `seconds` that the synthetic model hears as words: 400 ms
// bursts of "hello", "world" and "good" in turn, one every 800 ms.
inline bool write_speech(const std::filesystem::path& path, double seconds = 2.0) {
    const int total_ms = static_cast<int>(seconds * 1000.0);
    const char* const words[] = {"hello", "world", "good"};
    std::vector<Burst> bursts;
    for (int start = 0, i = 0; start + 400 <= total_ms; start += 800, ++i) {
        bursts.push_back({words[i % 3], start, 400});
    }
    try {
        std::filesystem::create_directories(path.parent_path());
        write_wav(path, make_speech(bursts, total_ms));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// A file with a media extension that no decoder can read.
inline void make_undecodable(const std::filesystem::path& path) {
    write_file(path, "this is not audio, only text with a media file's name\n");
}

// A stand-in for ffmpeg that records its process id and waits `delay_s`
// seconds before it hands over to the real decoder, so a test can act
// while a file is being decoded.
struct SlowDecoder {
    std::filesystem::path script;
    std::filesystem::path pid_file;

    SlowDecoder(const std::filesystem::path& folder, double delay_s) {
        std::filesystem::create_directories(folder);
        script = folder / "ffmpeg";
        pid_file = folder / "pids.txt";
        write_script(script, "echo $$ >> '" + pid_file.string() +
                                 "'\n"
                                 "sleep " +
                                 std::to_string(delay_s) +
                                 "\n"
                                 "exec ffmpeg \"$@\"\n");
    }

    std::vector<long> pids() const {
        std::vector<long> ids;
        std::ifstream in(pid_file);
        for (long id = 0; in >> id;) ids.push_back(id);
        return ids;
    }
};

inline bool process_exists(long pid) {
    std::error_code error;
    return std::filesystem::exists("/proc/" + std::to_string(pid), error);
}

// Closes the next modal message box that appears and keeps what it showed.
class MessageBoxCatcher : public QObject {
public:
    MessageBoxCatcher() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    bool caught() const { return caught_; }
    QMessageBox::Icon icon() const { return icon_; }
    QString title() const { return title_; }
    QString text() const { return text_; }
    Qt::TextFormat format() const { return format_; }

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        caught_ = true;
        icon_ = box->icon();
        title_ = box->windowTitle();
        text_ = box->text();
        format_ = box->textFormat();
        timer_.stop();
        box->accept();
    }

    QTimer timer_;
    bool caught_ = false;
    QMessageBox::Icon icon_ = QMessageBox::NoIcon;
    QString title_;
    QString text_;
    Qt::TextFormat format_ = Qt::AutoText;
};

// Runs `action` on the next modal dialog of type T, once it is shown.
template <typename T>
void on_next_dialog(std::function<void(T*)> action) {
    auto* timer = new QTimer();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        action(dialog);
    });
    timer->start();
}

// Accepts a file dialog as a person would: open `directory` and type `names`
// into its name field. QFileDialog::selectFile leaves the field alone while
// it has the focus, and picks a row only once the folder listing (filled on
// a thread of its own) has arrived, so on a busy machine it would hand back
// the folder instead of the choice.
inline void type_into_dialog(QFileDialog* dialog, const QString& directory, const QString& names) {
    dialog->setDirectory(directory);
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
        if (view->selectionModel() != nullptr) view->selectionModel()->clear();
    }
    auto* name_field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name_field != nullptr);
    name_field->setText(names);
    static_cast<QDialog*>(dialog)->accept();
}

}  // namespace vantrel_test
