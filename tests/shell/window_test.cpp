// The main window under a virtual display: a real WebKit page served over
// loopback HTTP talks to the client through window.external.invoke and Eval.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "page_server.h"
#include "shell/webview.h"
#include "shell_test_util.h"

namespace {

// A page with a solid header block the screenshot check looks for, and a
// first greeting as the client's page sends it.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>voxtera</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #f4f6f8; }
  header { height: 120px; background: rgb(29, 95, 200); color: #fff;
           display: flex; align-items: center; padding-left: 32px; font-size: 30px; }
  main { padding: 24px 32px; font-size: 18px; color: #223; }
</style></head>
<body><header>voxtera</header>
<main><p>Test page of the window with an embedded browser.</p>
<p id="state">loading</p></main>
<script>
  window.external.invoke("start");
  window.external.invoke("中文 ünïcödé 🚀 \u00e9");
  window.external.invoke(42);          // not a string: ignored
  window.external.invoke("a", "b");    // two arguments: ignored
  document.getElementById("state").textContent = "ready";
</script>
<iframe style="display:none" srcdoc="<script>window.external.invoke('from a frame')</script>"></iframe>
</body></html>)HTML";

// Collects the texts the page sends, each with whether it arrived on the thread that built this
// object, which is the test thread that pumps the window's loop.
struct Received {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<bool> onWindowThread;

  void Add(const std::string& t) {
    std::lock_guard lock(mu);
    texts.push_back(t);
    onWindowThread.push_back(std::this_thread::get_id() == mainThread);
  }
  bool Has(const std::string& t) {
    std::lock_guard lock(mu);
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  std::thread::id mainThread = std::this_thread::get_id();
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback records each text; it is set at creation, so the page's first greeting is not
    // missed.
    view = webview::New("voxtera 20.0.88", server.Url(), 680, 490, true,
                        [this](webview::WebView, const std::string& text) { got.Add(text); });
    ASSERT_FALSE(view.Headless()) << "these tests need a display";
    // Waiting for "start" means the page's script has run before any test uses the view.
    ASSERT_TRUE(PumpUntil([&] { return got.Has("start"); })) << "the page did not load";
  }

  GtkWidget* Window() { return static_cast<GtkWidget*>(view.NativeWindow()); }
  GtkWidget* Browser() { return gtk_bin_get_child(GTK_BIN(Window())); }

  TestPageServer server{kPage};
  Received got;
  webview::WebView view;
};

TEST_F(WindowTest, PageTextsReachTheCallbackExactly) {
  // Every frame has the bridge, not only the top page.
  ASSERT_TRUE(PumpUntil([&] { return got.Has("from a frame"); }));
  // Waits so that the ignored calls, a number and a two-argument call, would have arrived by now
  // if they were passed on.
  PumpFor(std::chrono::milliseconds(300));  // calls that should be ignored have had their chance
  std::lock_guard lock(got.mu);
  std::vector<std::string> top;
  for (const auto& t : got.texts) {
    if (t != "from a frame") top.push_back(t);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"start", "中文 ünïcödé 🚀 é"}));
  // Exactly three: the two top-page texts and the frame's.
  EXPECT_EQ(got.texts.size(), 3u);
  for (bool b : got.onWindowThread) EXPECT_TRUE(b);
}

TEST_F(WindowTest, EvalRunsScriptsAndRefusesWhatCannotRun) {
  struct Case {
    const char* script;
    bool ok;
    const char* echo;  // what the page sends back when the script ran
  };
  // The return case shows that the script runs as a function body, so the early return skips the
  // undefined x().
  const Case cases[] = {
      {"window.external.invoke('sum:' + (6 * 7))", true, "sum:42"},  // no trailing semicolon
      {"window.external.invoke('semi');", true, "semi"},
      {"window.external.invoke('comment') // a line comment at the end", true, "comment"},
      {"if (true) return window.external.invoke('early'); x()", true, "early"},
      {"window.external.invoke(document.getElementById('state').textContent)", true, "ready"},
      {"window.external.invoke('x' +", false, nullptr},
      {"var = 1", false, nullptr},
      {"let a b", false, nullptr},
  };
  // Scripts that run call back through the bridge; those that fail to parse return
  // evaluationFailed and send nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ec = view.Eval(c.script);
    if (c.ok) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(PumpUntil([&] { return got.Has(c.echo); }));
    } else {
      EXPECT_EQ(ec, webview::Error::evaluationFailed);
      EXPECT_EQ(ec.message(), "evaluation failed");
    }
  }
}

TEST_F(WindowTest, DispatchRunsInPostingOrderOnTheWindowThread) {
  // Two threads post interleaved; the order of posting is fixed under a lock.
  std::mutex postMu;
  int next = 0;
  std::mutex ranMu;
  std::vector<int> ran;
  bool allOnWindowThread = true;
  auto windowThread = std::this_thread::get_id();
  constexpr int kPerThread = 50;
  auto poster = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      std::lock_guard lock(postMu);
      // Taking the number and posting it under one lock makes number order equal posting order, so
      // ran must read 0 to 99.
      int n = next++;
      view.Dispatch([&, n] {
        std::lock_guard l(ranMu);
        ran.push_back(n);
        // Each task also checks that it runs on the thread that pumps the loop.
        allOnWindowThread = allOnWindowThread && std::this_thread::get_id() == windowThread;
      });
    }
  };
  std::thread a(poster), b(poster);
  a.join();
  b.join();
  // As the client pushes page changes: Eval queued from another thread.
  std::thread c([&] { view.Dispatch([&] { view.Eval("window.external.invoke('dispatched')"); }); });
  c.join();

  ASSERT_TRUE(PumpUntil([&] { return got.Has("dispatched"); }));
  std::lock_guard l(ranMu);
  ASSERT_EQ(ran.size(), 2u * kPerThread);
  for (int i = 0; i < 2 * kPerThread; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(allOnWindowThread);
}

TEST_F(WindowTest, WindowIsCentredFillsItsClientAreaAndShowsThePage) {
  GtkWidget* window = Window();
  GtkWidget* browser = Browser();
  // Waits for the first layout, in which the browser fills the 680 by 490 client area.
  ASSERT_TRUE(PumpUntil([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(browser, &a);
    return a.width == 680 && a.height == 490;
  }));
  EXPECT_STREQ(gtk_widget_get_name(window), "WebView");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "voxtera 20.0.88");

  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  // Centring on, for example, a 1920-wide monitor at x 0 gives (1920 - 680) / 2 = 620; two pixels
  // of slack allow for rounding.
  EXPECT_NEAR(x, screen.x + (screen.width - 680) / 2, 2);
  EXPECT_NEAR(y, screen.y + (screen.height - 490) / 2, 2);

  // The screenshot: once the page has painted, its header block is on
  // screen. It is kept for the documentation.
  GdkPixbuf* shot = nullptr;
  auto headerShown = [&] {
    // Frees the previous attempt's pixbuf so that only the last one is kept.
    if (shot) g_object_unref(shot);
    // Grabs the client area; the first tries may come before WebKit has painted.
    shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0, 680, 490);
    if (!shot) return false;
    // Samples the pixel at row 60 and column 600, inside the 120 px header, using the pixbuf's row
    // stride and channel count.
    const guchar* p = gdk_pixbuf_get_pixels(shot) + 60 * gdk_pixbuf_get_rowstride(shot) +
                      600 * gdk_pixbuf_get_n_channels(shot);
    // Each channel must be within 8 of rgb(29, 95, 200), which allows for rendering differences.
    return std::abs(p[0] - 29) < 8 && std::abs(p[1] - 95) < 8 && std::abs(p[2] - 200) < 8;
  };
  EXPECT_TRUE(PumpUntil(headerShown)) << "the page never appeared on screen";
  const char* out = std::getenv("VX_SCREENSHOT");
  // VX_SCREENSHOT chooses where the picture goes; otherwise it goes to the build directory.
  std::string path = out ? out : std::string(VX_BINARY_DIR) + "/shell_window.png";
  if (shot) {
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
  }

  // Resized, the browser follows the client area.
  gtk_window_resize(GTK_WINDOW(window), 900, 620);
  // The browser's allocation follows the window to its new size.
  EXPECT_TRUE(PumpUntil([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(browser, &a);
    return a.width == 900 && a.height == 620;
  }));
}

TEST_F(WindowTest, RightClickShowsNoContextMenu) {
  GtkWidget* browser = Browser();
  // An emission hook sees the view's request for a menu whatever its
  // handlers answer, so the check below cannot pass by the click going astray.
  static bool asked = false;
  // An emission hook on context-menu runs on every emission, ahead of the handlers.
  guint signal = g_signal_lookup("context-menu", G_OBJECT_TYPE(browser));
  auto hook = +[](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
    asked = true;
    // Returning TRUE keeps the hook installed for later emissions.
    return TRUE;
  };
  g_signal_add_emission_hook(signal, 0, hook, nullptr, nullptr);
  GdkWindow* win = gtk_widget_get_window(browser);
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // The event holds its own reference to the window, which gdk_event_free releases.
    ev->button.window = GDK_WINDOW(g_object_ref(win));
    // A synthetic press, then release, of the secondary button, fed straight into GTK's event
    // handling.
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = 200;
    ev->button.y = 300;
    ev->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(ev, pointer);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  ASSERT_TRUE(PumpUntil([&] { return asked; })) << "the right click never reached the page";
  // Gives a menu time to be mapped before looking for one.
  PumpFor(std::chrono::milliseconds(500));
  bool menuShown = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // A shown context menu would be a mapped toplevel whose child is a GtkMenu.
    if (gtk_widget_get_mapped(w) && GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w)))) menuShown = true;
  }
  g_list_free(tops);
  EXPECT_FALSE(menuShown);
}

TEST_F(WindowTest, AfterExitTheLoopEnds) {
  // Returns true while the loop has not ended.
  EXPECT_TRUE(view.Loop(false));
  view.Exit();
  EXPECT_FALSE(view.Loop(true));  // returns at once: the loop has ended
  EXPECT_FALSE(view.Loop(true));
  // After Exit the native window is gone, so Eval has nowhere to run scripts.
  EXPECT_EQ(view.NativeWindow(), nullptr);
  EXPECT_EQ(view.Eval("1"), webview::Error::evaluationFailed);
}

}  // namespace
