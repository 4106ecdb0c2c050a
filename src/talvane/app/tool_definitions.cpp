// The definitions of the desktop tools as the host receives them, in registration order.
#include "talvane/app/tool_definitions.h"

#include <string>
#include <utility>

#include "support/json.h"

namespace talvane::app {
namespace {

using pluginsdk::ToolDef;
using pluginsdk::ToolParam;

// A parameter; `def` null means the host is told no default.
ToolParam param(std::string name, std::string type, std::string description, bool required,
                std::vector<std::string> enumValues, support::Json def) {
  // Each argument is moved into the ToolParam, so the strings and vectors the caller built are
  // consumed, not copied. Nothing here checks `def` against `type` or `enumValues`. Whatever the
  // call site passes reaches the host exactly as written.
  ToolParam p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Description = std::move(description);
  p.Required = required;
  p.Enum = std::move(enumValues);
  // `def` arrives already converted to support::Json. The call sites pass bool, integer or string
  // literals, or nullptr, and each converts implicitly. The JSON type of the default therefore
  // follows the literal: quality's 90 becomes a number, format's "png" a string, relative's false
  // a boolean, and path's nullptr the null that means no default.
  p.Default = std::move(def);
  return p;
}

// A list of strings; the host learns the item type from Items.
ToolParam arrayParam(std::string name, std::string description, bool required) {
  // The enum list is empty and the default is null, so an array parameter never offers the host a
  // default. Every call in this file also passes required=false, so modifiers and arguments can
  // always be left out.
  ToolParam p = param(std::move(name), "array", std::move(description), required, {}, nullptr);
  // Items is set after `param` returns because `param` has no slot for it. The object {"type":
  // "string"} describes each element rather than the array. For example, modifiers=["control",
  // "shift"] has two string items.
  p.Items = support::Json::Object{{"type", "string"}};
  return p;
}

// Bundles a name, a description and a parameter list into one ToolDef. An empty `parameters` list
// gives a tool that takes no arguments. status, screen_info, mouse_position and active_window are
// built this way.
ToolDef tool(std::string name, std::string description, std::vector<ToolParam> parameters) {
  ToolDef def;
  def.Name = std::move(name);
  def.Description = std::move(description);
  def.Parameters = std::move(parameters);
  return def;
}

// The order of this list is the registration order. registerTools walks these definitions in
// sequence and looks up each Name in its own binding table. It aborts the process if the counts
// differ or a name has no handler. A tool added or renamed here therefore needs a matching binding
// entry under exactly the same name, or the application stops at start-up.
std::vector<ToolDef> buildDefinitions() {
  // Conventions kept across the list: required parameters carry nullptr or "" as their default.
  // Numeric limits such as "1-100" or "0-60000" appear only in the descriptions, never as schema
  // constraints, so the handlers must enforce them. Screenshot region coordinates are global
  // desktop positions, so x and y may be negative. The ToolDefs in this braced list are copied
  // into the returned vector, which happens once because toolDefinitions caches the result.
  return {
      tool("status", "返回 Talvane 后端、操作系统、会话类型、输出目录、权限提示和能力限制。", {}),
      tool("permissions", "检查当前桌面控制权限；macOS 可请求辅助功能和屏幕录制授权，授权后需要重新打开 App。",
         {
          param("request", "boolean", "是否触发操作系统权限请求；其他平台只返回诊断", false, {}, false),
         }),
      tool("screen_info", "列出显示器的全局坐标、尺寸、缩放比例、主显示器、当前鼠标位置和活动窗口。", {}),
      tool("screenshot", "截取主显示器、指定显示器、全部显示器、活动窗口或全局坐标区域，并保存 PNG/JPEG 文件。",
         {
          param("mode", "string", "截图范围", false, {"main", "display", "all", "active_window", "region"}, "main"),
          param("display_id", "integer", "mode=display 时的显示器 ID", false, {}, 0),
          param("x", "integer", "region 左上角全局 X 坐标，可为负数", false, {}, 0),
          param("y", "integer", "region 左上角全局 Y 坐标，可为负数", false, {}, 0),
          param("width", "integer", "region 宽度", false, {}, 0),
          param("height", "integer", "region 高度", false, {}, 0),
          param("path", "string", "可选输出路径；多显示器模式会自动添加显示器后缀", false, {}, nullptr),
          param("format", "string", "图片格式", false, {"png", "jpeg"}, "png"),
          param("quality", "integer", "JPEG 质量 1-100", false, {}, 90),
         }),
      tool("pixel_color", "读取全局屏幕坐标处的像素颜色，返回 #RRGGBB。",
         {
          param("x", "integer", "全局 X 坐标", true, {}, nullptr),
          param("y", "integer", "全局 Y 坐标", true, {}, nullptr),
          param("display_id", "integer", "可选显示器 ID；默认自动", false, {}, -1),
         }),
      tool("mouse_position", "返回当前鼠标的全局桌面坐标。", {}),
      tool("mouse_move", "把鼠标移动到绝对或相对坐标，可设置平滑移动时长。",
         {
          param("x", "integer", "绝对坐标或相对 X 增量", true, {}, nullptr),
          param("y", "integer", "绝对坐标或相对 Y 增量", true, {}, nullptr),
          param("relative", "boolean", "是否按当前位置计算相对移动", false, {}, false),
          param("duration_ms", "integer", "平滑移动时长，0 表示立即移动", false, {}, 0),
         }),
      tool("mouse_click", "在当前位置或指定全局坐标执行鼠标单击、多击或右键点击。",
         {
          param("x", "integer", "可选全局 X 坐标；必须与 y 同时提供", false, {}, nullptr),
          param("y", "integer", "可选全局 Y 坐标；必须与 x 同时提供", false, {}, nullptr),
          param("button", "string", "鼠标按键", false, {"left", "middle", "right"}, "left"),
          param("count", "integer", "点击次数 1-10", false, {}, 1),
         }),
      tool("mouse_button", "按下或释放鼠标按键，适合自定义拖动和持续按压。调用方必须确保最终释放。",
         {
          param("button", "string", "鼠标按键", false, {"left", "middle", "right"}, "left"),
          param("state", "string", "按键状态", true, {"down", "up"}, ""),
         }),
      tool("mouse_drag", "从当前位置或指定起点拖动到目标全局坐标，并保证结束时释放按键。",
         {
          param("from_x", "integer", "可选起点 X；必须与 from_y 同时提供", false, {}, nullptr),
          param("from_y", "integer", "可选起点 Y；必须与 from_x 同时提供", false, {}, nullptr),
          param("to_x", "integer", "目标 X 坐标", true, {}, nullptr),
          param("to_y", "integer", "目标 Y 坐标", true, {}, nullptr),
          param("button", "string", "拖动按键", false, {"left", "middle", "right"}, "left"),
          param("duration_ms", "integer", "拖动时长", false, {}, 500),
         }),
      tool("mouse_scroll", "按水平和垂直增量滚动鼠标滚轮。正负方向遵循当前操作系统。",
         {
          param("x", "integer", "水平滚动增量", false, {}, 0),
          param("y", "integer", "垂直滚动增量", true, {}, nullptr),
         }),
      tool("type_text", "向当前焦点输入 UTF-8 文本；type 模式逐字输入，paste 模式通过剪贴板粘贴。",
         {
          param("text", "string", "要输入的文本", true, {}, nullptr),
          param("method", "string", "输入方式", false, {"type", "paste"}, "type"),
          param("interval_ms", "integer", "逐字输入间隔", false, {}, 0),
         }),
      tool("key_press", "按一次键或快捷键，可重复执行。示例：key=s, modifiers=[control]。",
         {
          param("key", "string", "按键名称，例如 enter、tab、escape、f5、a", true, {}, nullptr),
          arrayParam("modifiers", "修饰键数组，例如 control、alt、shift、meta", false),
          param("repeat", "integer", "重复次数 1-100", false, {}, 1),
          param("interval_ms", "integer", "重复间隔", false, {}, 30),
         }),
      tool("key_toggle", "显式按下或释放一个键，可附带修饰键。调用方必须确保最终释放。",
         {
          param("key", "string", "按键名称", true, {}, nullptr),
          arrayParam("modifiers", "修饰键数组", false),
          param("state", "string", "按键状态", true, {"down", "up"}, ""),
         }),
      tool("clipboard", "读取或写入系统文本剪贴板。Linux 的 X11/XWayland 会话需要 xclip 或 xsel。",
         {
          param("action", "string", "剪贴板操作", true, {"read", "write"}, ""),
          param("text", "string", "write 时写入的文本", false, {}, nullptr),
         }),
      tool("list_windows", "列出可操作的顶层窗口及 PID、进程名、标题、边界和活动状态。",
         {
          param("query", "string", "按窗口标题或进程名过滤", false, {}, nullptr),
          param("limit", "integer", "最多返回窗口数 1-200", false, {}, 50),
         }),
      tool("active_window", "返回当前活动窗口的 PID、进程名、标题和边界。", {}),
      tool("window_action", "按 PID 激活、最小化、最大化、恢复或请求关闭窗口。",
         {
          param("pid", "integer", "list_windows 返回的窗口进程 PID", true, {}, nullptr),
          param("action", "string", "窗口操作", true, {"activate", "minimize", "maximize", "restore", "close"}, ""),
         }),
      tool("list_processes", "列出本机进程，可按名称过滤并选择是否读取可执行路径。",
         {
          param("query", "string", "按进程名过滤", false, {}, nullptr),
          param("limit", "integer", "最多返回进程数 1-500", false, {}, 100),
          param("include_path", "boolean", "是否读取进程可执行路径，可能更慢或受权限限制", false, {}, false),
         }),
      tool("launch_application", "不经过 shell 启动应用或可执行文件，也可通过系统默认打开器打开文件或 URL。",
         {
          param("target", "string", "应用名称、应用/可执行文件路径、文档路径或 URL", true, {}, nullptr),
          arrayParam("arguments", "传给目标进程的参数", false),
          param("working_directory", "string", "可选工作目录", false, {}, nullptr),
          param("use_system_opener", "boolean", "使用 macOS open、Windows 文件关联或 Linux xdg-open", false, {}, false),
         }),
      tool("terminate_process", "强制终止指定 PID。实例必须用 allow_process_termination=true 打开。",
         {
          param("pid", "integer", "要终止的进程 PID", true, {}, nullptr),
         }),
      tool("wait", "等待指定毫秒数，让动画、应用启动或界面状态变化完成。",
         {
          param("milliseconds", "integer", "等待 0-60000 毫秒", true, {}, nullptr),
         }),
      tool("find_elements", "按角色、名称或进程在无障碍树（AT-SPI）中查找界面元素，返回 ID、角色、名称、状态、动作和全局边界。",
         {
          param("role", "string", "无障碍角色名，如 push button、text、check box、label、menu item；不区分大小写", false, {}, nullptr),
          param("name", "string", "按无障碍名称的子串过滤，不区分大小写", false, {}, nullptr),
          param("pid", "integer", "只在该进程的应用中查找", false, {}, nullptr),
          param("include_hidden", "boolean", "是否包含当前不可见的元素", false, {}, false),
          param("max_results", "integer", "最多返回元素数 1-1000", false, {}, 50),
         }),
      tool("element_tree", "返回一个应用的无障碍元素树，默认是活动窗口所属的应用。",
         {
          param("pid", "integer", "应用的进程 PID；默认活动窗口的进程", false, {}, nullptr),
          param("depth", "integer", "最大层级深度 0-50", false, {}, 10),
          param("include_hidden", "boolean", "是否包含当前不可见的元素", false, {}, false),
         }),
      tool("element_action", "对 find_elements 或 element_tree 返回的元素执行点击、聚焦、设置文本或其自身的动作，并确认效果。",
         {
          param("id", "string", "find_elements 或 element_tree 返回的元素 ID", true, {}, nullptr),
          param("action", "string", "click、focus、set_text 或元素 actions 中的动作名", false, {}, "click"),
          param("text", "string", "action=set_text 时要设置的完整文本", false, {}, nullptr),
         }),
      tool("wait_for_change", "等待屏幕区域、指定显示器或全部显示器的画面发生变化；可等变化停止后再返回，超时未变化返回 changed=false。",
         {
          param("x", "integer", "区域左上角全局 X 坐标，可为负数；与 y、width、height 一起使用", false, {}, nullptr),
          param("y", "integer", "区域左上角全局 Y 坐标，可为负数", false, {}, nullptr),
          param("width", "integer", "区域宽度", false, {}, nullptr),
          param("height", "integer", "区域高度", false, {}, nullptr),
          param("display_id", "integer", "可选显示器 ID；不能与区域同时使用，默认全部显示器", false, {}, nullptr),
          param("timeout_ms", "integer", "最长等待 1-600000 毫秒", false, {}, 10000),
          param("settle_ms", "integer", "变化后需保持静止的毫秒数，0 表示第一次变化即返回", false, {}, 0),
         }),
      tool("wait_for_window", "等待标题或 PID 匹配的窗口出现、成为活动窗口或关闭；超时返回错误。",
         {
          param("title", "string", "窗口标题包含的文字，不区分大小写", false, {}, nullptr),
          param("pid", "integer", "窗口所属进程 PID", false, {}, nullptr),
          param("state", "string", "等待的窗口状态", false, {"present", "active", "gone"}, "present"),
          param("timeout_ms", "integer", "最长等待 1-600000 毫秒", false, {}, 10000),
         }),
      tool("wait_for_element", "等待按角色、名称或进程匹配的无障碍元素出现或消失，由应用的 AT-SPI 事件驱动；超时返回错误。",
         {
          param("role", "string", "无障碍角色名，如 push button、text、check box、label、menu item；不区分大小写", false, {}, nullptr),
          param("name", "string", "按无障碍名称的子串过滤，不区分大小写", false, {}, nullptr),
          param("pid", "integer", "只在该进程的应用中查找", false, {}, nullptr),
          param("include_hidden", "boolean", "是否包含当前不可见的元素", false, {}, false),
          param("state", "string", "等待的元素状态", false, {"present", "gone"}, "present"),
          param("timeout_ms", "integer", "最长等待 1-600000 毫秒", false, {}, 10000),
         }),
  };
}

}  // namespace

// A function-local static: C++ initializes it exactly once, on the first call, even if several
// threads make that first call together. Every later call returns the same vector without
// rebuilding it. The reference handed out stays valid until the program exits, so callers may keep
// pointers into it.
const std::vector<pluginsdk::ToolDef>& toolDefinitions() {
  static const std::vector<pluginsdk::ToolDef> definitions = buildDefinitions();
  return definitions;
}

}  // namespace talvane::app
