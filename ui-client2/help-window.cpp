/*
 * Builds an application-modal dialog with the help page of the current UI language. The
 * constructor derives the page's Windows path, converts it to a host path and loads the UTF-8 HTML
 * into the browser, which stays blank when the path cannot be converted or the file cannot be
 * opened.
 */
#include "help-window.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QTextBrowser>
#include <QTextStream>
#include <QVBoxLayout>

#include "kvel-locale.h"
#include "ui-language.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

namespace {

constexpr int kAppNameText = 13;
constexpr int kProductIcon = 56;

QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

}  // namespace

HelpWindow::HelpWindow() : QDialog(nullptr), m_browser(new QTextBrowser), m_layout(nullptr) {
  setWindowTitle(uiString(kAppNameText));
  setWindowIcon(QIcon(UiTheme::getInstance().getPixmap(kProductIcon)));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowModality(Qt::ApplicationModal);
  resize(700, 500);

  QString code = getUILanguage();
  // The page's file name contains the language code, so the "def" setting has to be resolved to an
  // actual language first.
  if (code == QLatin1String("def")) code = KvelLocale::getDefaultLanguage();
  const QString windows_path = QDir::cleanPath(QDir::cleanPath(perUserRoot()) + "/app") +
                               "/help/help_" + code + ".html";
  m_path = HostPath(windows_path);

  QFile file(m_path);
  if (!m_path.isEmpty() && file.open(QIODevice::ReadOnly)) {
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    m_browser->setOpenExternalLinks(true);
    m_browser->setText(stream.readAll());
    file.close();
  }

  m_layout = new QVBoxLayout;
  m_layout->addWidget(m_browser);
  setLayout(m_layout);
}

HelpWindow::~HelpWindow() {
  // Deleting a child also detaches it from its parent, so QDialog's destructor does not delete
  // either object a second time.
  delete m_browser;
  delete m_layout;
}
