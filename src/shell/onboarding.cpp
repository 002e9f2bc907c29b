/*
 * Shows the step-by-step guide, copies the supplied MT5 programs into the terminal's data folder
 * and keeps the marker that says the guide was finished. The window's state is one page index:
 * back() and next() move it, and render() fills the labels and buttons from it. The marker is
 * written only on a first run, when the last page is confirmed and before the dialog closes;
 * onboarding_completed() reads it back. The two install buttons do not depend on the page and read
 * config.json at each click, so settings must be saved before they are used.
 */
#include "shell/onboarding.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/values.h"
#include "shell/dialogs.h"
#include "shell/theme.h"

namespace qv::shell {

namespace fs = std::filesystem;

// The order matters: render() shows the risk warning at index 6, the page on the trading EA, so a
// page added or moved before it needs that number changed too. The array's size also drives the
// progress text and the test for the last page; an entry left out would become a blank page at the
// end.
const std::array<GuideStep, 9> GUIDE_STEPS = {{
    {"欢迎使用 Quorvantis",
     "主界面已经可以查看系统状态、曲线和四个AI的最近记录。首次使用请先点击主界面“设置”，填写MT5、AI API和风控参数；保存前不要开启智能交易。"},
    {"选择交易模式",
     "Quorvantis包含两种互斥模式：马丁模式和交易员模式。交易员模式可连接MT5或币圈交易所。同一时间只运行一个引擎、一个账户和一个品种。"},
    {"交易员模式 · 交易所",
     "在设置→交易员模式选择“币圈交易所”，新建Binance或OKX账户并测试连接，再从交易所列表搜索品种。只做币圈时不需要安装、识别或配置MT5，MT5相关功能会保持不可用。API只授予读取和合约交易权限，绝对不要授予提现权限。首次必须使用测试网/模拟盘。固定数量在Binance通常是币数量，在OKX通常是合约张数，不能按MT5手数理解。"},
    {"只看分析模式",
     "主界面顶部“只看分析”可用于无资金执行的观察测试。马丁模式不会打开MT5；交易员模式-MT5会读取经纪商行情但不执行订单；交易员模式-交易所会读取交易所行情但不下单、改单或平仓。三种情况都会显示完整分析和建议计划。开启或关闭前必须确保没有仓位和挂单。"},
    {"第一步：完成设置",
     "打开“设置”，内容分为通用、马丁模式和交易员模式三个页面。通用页填写MT5、AI API与Telegram；马丁页设置EA退出风控；交易员模式页设置仓位、风险和持仓时间。每个设置项右侧的“？”可查看说明。"},
    {"第二步：部署MT5桥接（仅MT5用户）",
     "只使用币圈交易所可以跳过本步骤。使用马丁模式或交易员模式-MT5时，先在设置中确认MT5数据目录，然后点击“安装桥接程序”。Quorvantis会把已经编译好的 PelloravineBridge.ex5 自动复制到 MQL5/Services，无需使用MetaEditor编译。随后打开MT5右侧导航器，在“服务”中找到 PelloravineBridge，允许算法交易并直接启动，保持服务运行即可。"},
    {"第三步：配置交易EA",
     "仅使用马丁模式时需要配置EA。可以点击“安装示例EA”把安装包提供的 EA.ex5 复制到 MQL5/Experts，也可以使用自己的马丁EA。把EA加载到黄金品种图表，在MT5工具→选项→EA交易中允许算法交易，并打开顶部“算法交易”。马丁策略风险很高，建议账户至少准备500美元起步，并先在模拟账户充分验证。"},
    {"第四步：做一次安全退出测试",
     "确认电脑界面显示桥接在线、品种和账户货币正确。先用模拟账户或极小仓位，点击“安全关闭MT5”，验证全平、撤单和关闭MT5均成功。测试完成后再开启智能交易。"},
    {"切换模式前必须确认",
     "先关闭当前模式的智能交易，并在真实交易端确认仓位和挂单均为零。切换到交易员模式-MT5后，建议关闭MT5其他图表，只打开设置中对应的完整黄金品种图表（包括经纪商后缀），并保持桥接服务运行。Quorvantis会再次检查并拒绝危险切换，但不能代替你查看MT5真实状态。"},
}};

const char* const GUIDE_RISK_WARNING =
    "资金提示：马丁模式建议至少以500美元账户起步；低于此金额更容易因连续单边行情快速耗尽保证金。这不是安全保证。\n"
    "重要：如果经纪商的黄金报价是三位小数，使用随软件提供的EA时，必须把EA设置中的网格 Grid 步数从50改为500个 Tick。\n"
    "风险提示：随软件提供的默认EA在安全退出时，少量挂单可能未能及时清理。正式使用前必须在模拟账户验证全平、撤单和关闭MT5流程。";

// Whatever is missing, unreadable or of the wrong type gives false, which errs towards showing the
// guide again. Raising GUIDE_VERSION makes older markers count as unfinished: if it were 3, a
// marker with 2 would give false and one with 4 true.
bool onboarding_completed(const fs::path& root) {
  try {
    const Json marker = foundation::read_json_file(root / "private" / "onboarding.json");
    if (!marker.is_object()) return false;
    const Json& version = foundation::field(marker, "guide_version");
    // Tested before the conversion below, so "2" as text or 2.5 is refused rather than converted.
    if (!version.is_number_integer()) return false;
    return foundation::is_json_true(foundation::field(marker, "completed")) &&
           version.get<long long>() >= GUIDE_VERSION;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the file in place. One cut short is not valid JSON, so onboarding_completed() takes it as
// unfinished.
void write_onboarding_marker(const fs::path& root) {
  const fs::path folder = root / "private";
  std::error_code error;
  // A folder that already exists is not an error here, so repeated runs pass.
  fs::create_directories(folder, error);
  if (error) throw foundation::OsError(fmt::format("无法创建文件夹：{}", folder.string()));
  std::ofstream out(folder / "onboarding.json", std::ios::binary | std::ios::trunc);
  // Doubled braces are fmt's way to print single ones; version 1 would give {"completed": true,
  // "guide_version": 1}.
  out << fmt::format("{{\"completed\": true, \"guide_version\": {}}}", GUIDE_VERSION);
  // Closing flushes the buffer, so the test below also catches a write that fails only then, such
  // as on a full disk. A failed open ends there as well.
  out.close();
  if (!out) throw foundation::OsError(fmt::format("无法写入引导记录：{}", (folder / "onboarding.json").string()));
}

// Checks the settings and the source file before it creates anything, so those refusals leave the
// MT5 folder untouched. Returns the target folder, not the copied file.
fs::path install_mt5_program(const fs::path& root, const fs::path& source, const std::string& sub_folder) {
  const Json config = foundation::read_json_file(root / "config.json");
  if (!config.is_object()) throw foundation::ValueError("config.json必须是JSON对象");
  const std::string data_dir = foundation::to_trimmed_text(foundation::field(config, "mt5_data_dir"));
  // An empty folder must stop here: joined with "MQL5" it would become a path under the working
  // directory.
  if (data_dir.empty()) throw foundation::ValueError("config.json 缺少 mt5_data_dir（MT5数据目录）");
  if (!fs::is_regular_file(source)) {
    throw foundation::OsError(fmt::format("安装文件夹中没有已编译的MT5程序：{}", source.string()));
  }
  const fs::path target = fs::path(data_dir) / "MQL5" / sub_folder;
  std::error_code error;
  fs::create_directories(target, error);
  if (error) throw foundation::OsError(fmt::format("无法创建文件夹 {}：{}", target.string(), error.message()));
  // An earlier copy is replaced, so the same button also updates an installed program.
  fs::copy_file(source, target / source.filename(), fs::copy_options::overwrite_existing, error);
  if (error) throw foundation::OsError(fmt::format("无法复制 {}：{}", source.filename().string(), error.message()));
  // Gives the copy the source's time. A failure to set it is not reported, since the program
  // itself is already in place.
  fs::last_write_time(target / source.filename(), fs::last_write_time(source), error);
  return target;
}

GuideWindow::GuideWindow(QWidget* parent, fs::path root, bool first_run, fs::path programs_folder)
    : QDialog(parent), root_(std::move(root)), first_run_(first_run), programs_(std::move(programs_folder)) {
  setWindowTitle(QString::fromUtf8("Quorvantis 使用引导"));
  setFixedSize(720, 470);
  setModal(true);
  setStyleSheet("QDialog { background: #07111f; }");
  // The layout belongs to the dialog, and widgets added to it become the dialog's children, so Qt
  // deletes them and no delete is needed here.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  auto* brand = new QLabel("QUORVANTIS");
  brand->setStyleSheet("color: #2563eb; font-family: 'Segoe UI'; font-size: 22pt; font-weight: bold;");
  heading_ = new QLabel;
  heading_->setStyleSheet("color: #edf4ff; font-size: 15pt; font-weight: bold;");
  text_ = new QLabel;
  text_->setWordWrap(true);
  // The margins leave 720 - 2 * 28 = 664 pixels, so a width of 650 fits; being fixed, it makes the
  // long texts wrap alike on each page.
  text_->setFixedWidth(650);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setStyleSheet("color: #dce8f7; font-size: 10pt;");
  warning_ = new QLabel;
  warning_->setWordWrap(true);
  warning_->setFixedWidth(650);
  warning_->setStyleSheet("color: #ef4444; font-size: 10pt; font-weight: bold;");
  progress_ = new QLabel;
  progress_->setStyleSheet("color: #91a4bf;");
  layout->addWidget(brand);
  layout->addSpacing(8);
  layout->addWidget(heading_);
  layout->addSpacing(8);
  layout->addWidget(text_);
  layout->addSpacing(8);
  layout->addWidget(warning_);
  // Takes up the spare height, which keeps the progress line and the buttons at the bottom however
  // long the text is.
  layout->addStretch(1);
  layout->addWidget(progress_);
  auto* buttons = new QHBoxLayout;
  auto* bridge = new QPushButton(QString::fromUtf8("安装桥接文件"));
  auto* ea = new QPushButton(QString::fromUtf8("安装示例EA"));
  back_ = new QPushButton(QString::fromUtf8("上一步"));
  next_ = new QPushButton(QString::fromUtf8("下一步"));
  theme::set_style(next_, "Primary.TButton");
  buttons->addWidget(bridge);
  buttons->addWidget(ea);
  buttons->addStretch(1);
  buttons->addWidget(back_);
  buttons->addWidget(next_);
  layout->addLayout(buttons);
  connect(bridge, &QPushButton::clicked, this, [this] { install_bridge(); });
  connect(ea, &QPushButton::clicked, this, [this] { install_ea(); });
  connect(back_, &QPushButton::clicked, this, [this] { back(); });
  // next() can throw when it writes the marker, and an exception must not run through Qt's event
  // loop. The install buttons need no such guard because copy() catches its own.
  connect(next_, &QPushButton::clicked, this, [this] {
    try {
      next();
    } catch (const std::exception& error) {
      // The marker could not be written: the guide stays and returns next start.
      show_box(BoxKind::error, this, "引导记录保存失败", error.what());
    }
  });
  // Must come last, since it uses the labels and buttons made above.
  render();
}

QString GuideWindow::heading() const { return heading_->text(); }
QString GuideWindow::body() const { return text_->text(); }
QString GuideWindow::progress() const { return progress_->text(); }
QString GuideWindow::warning() const { return warning_->text(); }

// Needs index_ between 0 and 8 because the array access is unchecked; back() and next() keep it
// there.
void GuideWindow::render() {
  const GuideStep& step = GUIDE_STEPS[static_cast<std::size_t>(index_)];
  heading_->setText(QString::fromUtf8(step.heading));
  text_->setText(QString::fromUtf8(step.text));
  // Pages are counted from one for the user: index 0 shows "步骤 1 / 9".
  progress_->setText(QString::fromUtf8(fmt::format("步骤 {} / {}", index_ + 1, GUIDE_STEPS.size())));
  back_->setEnabled(index_ > 0);
  const bool last = index_ + 1 == static_cast<int>(GUIDE_STEPS.size());
  next_->setText(QString::fromUtf8(last ? "我知道了" : "下一步"));
  // The empty text on other pages is needed to clear the warning when the user moves on or back.
  warning_->setText(index_ == 6 ? QString::fromUtf8(GUIDE_RISK_WARNING) : QString());
}

// The button is disabled on the first page; the clamp also holds the index at 0 for a direct call.
void GuideWindow::back() {
  index_ = std::max(0, index_ - 1);
  render();
}

void GuideWindow::next() {
  if (index_ + 1 < static_cast<int>(GUIDE_STEPS.size())) {
    ++index_;
    render();
    return;
  }
  // Written before accept(), so if it throws, the dialog stays on its last page and the button can
  // be pressed again. Outside a first run the marker is left alone.
  if (first_run_) write_onboarding_marker(root_);
  accept();
}

// Ends in a box on success and on failure alike, and leaves the guide on its current page.
void GuideWindow::copy(const std::string& file, const QString& label, const std::string& sub_folder) {
  try {
    const fs::path target = install_mt5_program(root_, programs_ / file, sub_folder);
    show_box(BoxKind::information, this, "安装完成",
             fmt::format("{}已复制到：\n{}\n\n请重启MT5或刷新导航器。", label.toStdString(), target.string()));
  } catch (const std::exception& error) {
    show_box(BoxKind::error, this, "安装失败", error.what());
  }
}

// Services and Experts are the folders under MQL5 where the terminal looks for each kind of
// program, so a file put in the other one would not be listed as intended.
void GuideWindow::install_bridge() { copy("PelloravineBridge.ex5", QString::fromUtf8("已编译桥接程序"), "Services"); }
void GuideWindow::install_ea() { copy("EA.ex5", QString::fromUtf8("示例EA"), "Experts"); }

}  // namespace qv::shell
