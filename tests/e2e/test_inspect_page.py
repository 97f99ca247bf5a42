"""The inspector's page in a real browser (Debian's headless chromium through
chromium-driver and Selenium): requests made through the tunnel appear live,
the detail opens, replay adds a row with its diff, keys move the selection.
Skipped where chromium, its driver or Selenium is missing."""

import os
import shutil
import sys
import tempfile
import unittest

import harness
from test_inspect import InspectorCase, public_get

try:
    from selenium import webdriver
except ImportError:  # Debian's module, when another Python runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from selenium import webdriver
    except ImportError:
        webdriver = None
if webdriver is not None:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait


def chromium_paths():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or "/usr/lib/chromium/chromedriver"
    return browser, driver if os.access(driver, os.X_OK) else None


class Page(InspectorCase):
    def setUp(self):
        browser, driver = chromium_paths()
        if webdriver is None or not browser or not driver:
            self.skipTest("chromium, chromium-driver or python3-selenium not installed")
        super().setUp()
        profile = tempfile.mkdtemp(prefix="qv-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1400,860", "--user-data-dir=" + profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium refuses to run as root otherwise
        service = webdriver.ChromeService(executable_path=driver) if hasattr(webdriver, "ChromeService") \
            else webdriver.chrome.service.Service(executable_path=driver)
        self.browser = webdriver.Chrome(options=options, service=service)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(20)

    def wait(self, cond, timeout=15):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.1).until(lambda d: cond())

    # The list is redrawn as events arrive, so rows are read and clicked by
    # script, never held as elements.
    def rows(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#rows tr.row')]"
            ".map(t => ({text: t.textContent, cls: t.className, id: t.dataset.id}))")

    def click_row(self, index):
        self.browser.execute_script("document.querySelectorAll('#rows tr.row')[arguments[0]].click()", index)

    def text(self, selector):
        return self.browser.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : ''", selector)

    def tunnel_cells(self):
        """Each row's tunnel cell as shown, None where it is hidden."""
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#rows tr.row td.tunnel-col')]"
            ".map(td => getComputedStyle(td).display === 'none' ? null : td.textContent)")

    def test_rows_of_several_tunnels_under_start_are_labelled(self):
        path = os.path.join(self.h.tmp, "tunnels.yml")
        token = os.path.join(self.h.tmp, "token")
        with open(token, "w") as f:
            f.write(self.relay.agent_token + "\n")
        with open(path, "w") as f:
            f.write("version: 1\ndefaults:\n  server: %s\n  token-file: token\ntunnels:\n"
                    "  - name: web\n    local: %s\n  - name: api\n    local: %s\n"
                    % (self.relay.api_url, self.target, self.target))
        port = harness.free_port()
        env = self.h.client_env(self.relay, {"QUORVANTIS_TUNNELS": path, "QUORVANTIS_INSPECT": str(port)})
        client = self.h.start_client(["start", "--all"], env=env)
        public = {}
        for name in ("web", "api"):
            m = client.wait_for(r"^\[%s\] .*Public URL: http://([^:/]+):(\d+)" % name)
            public[name] = (m.group(1), int(m.group(2)))
        b = self.browser
        b.get("http://127.0.0.1:%d/" % port)
        self.wait(lambda: "live" in b.find_element(By.ID, "live").text)
        self.assertEqual(public_get(*public["web"], "/count?from=web")[0], 200)
        self.assertEqual(public_get(*public["api"], "/count?from=api")[0], 200)
        self.wait(lambda: len(self.rows()) == 2 and all("200" in r["text"] for r in self.rows()))
        self.wait(lambda: self.tunnel_cells() == ["api", "web"])
        self.assertIn("from=api", self.rows()[0]["text"])
        self.assertIn("2 tunnels: ", self.text("#tunnel"))
        client.stop()

    def test_live_list_detail_replay_and_diff(self):
        client, api, host, port = self.start_inspected()
        b = self.browser
        b.get(api.url + "/")
        self.wait(lambda: "live" in b.find_element(By.ID, "live").text)
        self.assertEqual(self.rows(), [])

        # Requests through the tunnel appear without a reload.
        self.assertEqual(public_get(host, port, "/count?page=1")[0], 200)
        self.assertEqual(public_get(host, port, "/echo", method="POST", body=b'{"hello": "page"}',
                                    headers={"Content-Type": "application/json"})[0], 200)
        self.wait(lambda: len(self.rows()) == 2 and "200" in self.rows()[1]["text"])
        self.assertIn("/echo", self.rows()[0]["text"])
        self.assertIn("/count?page=1", self.rows()[1]["text"])
        # One tunnel: no tunnel column.
        self.assertEqual(self.tunnel_cells(), [None, None])

        # The detail opens with the pretty-printed JSON body.
        self.click_row(0)
        self.wait(lambda: "POST /echo" in self.text("#detail h2"))
        self.wait(lambda: '"hello": "page"' in self.text("#detail pre.body"))

        # Keyboard: j moves down to the older request.
        b.find_element(By.TAG_NAME, "body").send_keys("j")
        self.wait(lambda: "GET /count?page=1" in self.text("#detail h2"))

        # Replay adds a row marked as a replay and shows the diff.
        b.find_element(By.ID, "replay").click()
        self.wait(lambda: len(self.rows()) == 3)
        self.wait(lambda: "replay of" in self.text("#detail"))
        self.assertIn("replay", self.rows()[0]["cls"])
        self.wait(lambda: "/count" in self.text(".tabpanel") and "1 → 2" in self.text(".tabpanel"))

        # Search narrows the list (on the server, bodies included).
        search = b.find_element(By.ID, "q")
        search.send_keys("hello")
        self.wait(lambda: len(self.rows()) == 1 and "/echo" in self.rows()[0]["text"])
        search.send_keys(Keys.BACKSPACE * 5)
        self.wait(lambda: len(self.rows()) == 3)

        shot = os.environ.get("QV_INSPECT_SCREENSHOT")
        if shot:
            self.click_row(0)
            self.wait(lambda: "Diff" in self.text(".tabs"))
            b.save_screenshot(shot)
        client.stop()


if __name__ == "__main__":
    unittest.main()
