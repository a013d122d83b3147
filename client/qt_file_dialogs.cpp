/*
 * Opens Qt file dialogs as coroutines. The public calls differ only in the accept mode and
 * arguments they hand to Show, which waits for the dialog's finished signal while the UI loop goes
 * on, then gives the first chosen path with native separators, or none if the user cancelled.
 */
#include "client/qt_file_dialogs.hpp"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtWidgets/QFileDialog>

#include <qcoro/qcorosignal.h>

namespace talvane {

namespace {

QCoro::Task<std::optional<std::string>> Show(QFileDialog::AcceptMode mode, std::string startDir,
                                             std::string suggestedName, std::vector<std::string> extensions = {}) {
  // The dialog has no parent and deletes itself on close; the QPointer then reads null instead of
  // dangling.
  QPointer<QFileDialog> dialog = new QFileDialog(nullptr, QString(), QString::fromStdString(startDir));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(mode);
  // Opening needs a file that exists, while saving must accept a new name.
  dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  if (!suggestedName.empty()) dialog->selectFile(QString::fromStdString(suggestedName));
  if (!extensions.empty()) {
    QStringList patterns;
    // Extensions are expected without a dot: yaml and yml give the filter (*.yaml *.yml).
    for (const auto& e : extensions) patterns << QStringLiteral("*.") + QString::fromStdString(e);
    dialog->setNameFilter(QStringLiteral("(%1)").arg(patterns.join(QLatin1Char(' '))));
  }
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // The dialog may already be deleted when the coroutine resumes, so it is checked before its
  // files are read.
  if (result != QDialog::Accepted || !dialog) co_return std::nullopt;
  const QStringList files = dialog->selectedFiles();
  if (files.isEmpty()) co_return std::nullopt;
  co_return QDir::toNativeSeparators(files.front()).toStdString();
}

}  // namespace

QCoro::Task<std::optional<std::string>> QtFileDialogs::OpenFile(std::string startDir) {
  return Show(QFileDialog::AcceptOpen, std::move(startDir), {});
}

QCoro::Task<std::optional<std::string>> QtFileDialogs::OpenFileOf(std::string startDir,
                                                                  std::vector<std::string> extensions) {
  return Show(QFileDialog::AcceptOpen, std::move(startDir), {}, std::move(extensions));
}

QCoro::Task<std::optional<std::string>> QtFileDialogs::SaveFile(std::string startDir, std::string suggestedName) {
  return Show(QFileDialog::AcceptSave, std::move(startDir), std::move(suggestedName));
}

}  // namespace talvane
