#!/usr/bin/python3
"""Drives the assistant's built-in front end through WebKitGTK's WebDriver,
as a user would: find the testbed box, install a printer for it (one failed
step retried on the way), print from the printers page, remove the printer,
and visit the other pages. Checks the page and what it did outside (the box's
print port, the private CUPS). Screenshots of every page in both languages.

Started by front_end_test.cpp with the environment it prepared:
TESSALY_BIN, BOX_IP, SINK_DIR, ARTIFACT_DIR, the private CUPS variables, and
the current directory as the assistant's working folder (logs/ go there).
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

PAGE = 'tessaly://app/tessaly/web/20241205/index.html'
BOX_IP = os.environ.get('BOX_IP', '')
SINK_DIR = os.environ.get('SINK_DIR', '')
ARTIFACTS = os.environ['ARTIFACT_DIR']
PRINTER = 'Marlin Office'
QUEUE = 'Marlin_Office'
SECRET = 'pw-secret-7731'
SERVICE_PORT = os.environ.get('BOX_SERVICE_PORT', '')
LOCAL_PORT = 19100
TOOL_PATH = os.environ.get('TOOL_PATH', '')

failures = []


def check(cond, what):
    print(('ok   ' if cond else 'FAIL ') + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def start():
    opts = webdriver.WebKitGTKOptions()
    opts.binary_location = os.environ['TESSALY_BIN']
    opts.add_argument('--automation')
    opts.set_capability('browserName', 'tessaly')
    drv = webdriver.WebKitGTK(executable_path='/usr/bin/WebKitWebDriver', options=opts,
                              service_log_path=os.path.abspath('webdriver.log'))
    drv.set_script_timeout(120)
    return drv


def wait(drv, fn, timeout=30, what='condition'):
    try:
        # A list the page redraws while we read it leaves stale elements:
        # that is "not yet", not a failure.
        return WebDriverWait(drv, timeout, poll_frequency=0.2,
                             ignored_exceptions=[StaleElementReferenceException]).until(lambda d: fn(d))
    except TimeoutException:
        check(False, 'waited for ' + what)
        return None


def by_id(drv, i):
    return drv.find_element(By.ID, i)


def js(drv, script, *args):
    return drv.execute_script(script, *args)


def call(drv, script):
    """Runs an async snippet that ends with done(value)."""
    return drv.execute_async_script('var done = arguments[arguments.length - 1];' + script)


def shot(drv, name):
    time.sleep(0.4)  # let the last change paint
    drv.save_screenshot(os.path.join(ARTIFACTS, name + '.png'))


def tab(drv, name):
    by_id(drv, 'tab-' + name).click()
    wait(drv, lambda d: by_id(d, 'tab-' + name).get_attribute('aria-selected') == 'true', 5, 'tab ' + name)


def open_page(drv, lang):
    drv.get(PAGE + ('?lang=en' if lang == 'en' else ''))
    wait(drv, lambda d: js(d, 'return document.body.dataset.ready === "true"'), 30, 'page ready')


def log_text():
    try:
        with open('logs/tessaly.log', encoding='utf-8', errors='replace') as f:
            return f.read()
    except OSError:
        return ''


def sink_jobs():
    return sorted(n for n in os.listdir(SINK_DIR) if n.endswith('.bin'))


def queue_exists():
    return subprocess.run(['lpstat', '-p', QUEUE], capture_output=True).returncode == 0


def bridge_helper(drv):
    r = call(drv, """host.call('noSuchCommand', {a: 1}).then(function () { done({ok: true}); },
        function (e) { done({unhandled: host.isUnhandled(e), pending: host.pendingCount()}); });""")
    check(r.get('unhandled') and r.get('pending') == 0, 'an unknown command is told apart and leaves no pending call')
    # A call given up by the page: rejected at its own time-out, its slot
    # freed, and the late answer ignored.
    r = call(drv, """host.call('udpDiscover', {timeout: 1500}, 200).then(function () { done({ok: true}); },
        function (e) { done({timeout: host.isTimeout(e), pending: host.pendingCount()}); });""")
    check(r.get('timeout') and r.get('pending') == 0, 'a call past its time-out fails and frees its slot')
    time.sleep(2.5)
    check(js(drv, 'return host.pendingCount()') == 0, 'the late answer leaves nothing pending')


def keyboard(drv):
    by_id(drv, 'tab-boxes').click()
    by_id(drv, 'tab-boxes').send_keys(Keys.ARROW_RIGHT)
    check(js(drv, 'return document.activeElement.id') == 'tab-install', 'arrow right moves to the next tab')
    check(not by_id(drv, 'install').get_attribute('hidden'), 'and shows its panel')
    drv.switch_to.active_element.send_keys(Keys.END)
    check(js(drv, 'return document.activeElement.id') == 'tab-about', 'End moves to the last tab')
    drv.switch_to.active_element.send_keys(Keys.HOME)
    check(js(drv, 'return document.activeElement.id') == 'tab-boxes', 'Home moves to the first tab')


def find_box(drv):
    tab(drv, 'boxes')
    by_id(drv, 'discover').click()
    row = 'tr[data-ip="%s"]' % BOX_IP
    wait(drv, lambda d: by_id(d, 'discover').is_enabled() and d.find_elements(By.CSS_SELECTOR, row), 20,
         'the box in the list')
    check(by_id(drv, 'discoverState').get_attribute('class').find('good') >= 0, 'the search ends with a count')
    drv.find_element(By.CSS_SELECTOR, row + ' button').click()
    check(BOX_IP in by_id(drv, 'boxFacts').text, 'details name the address')
    by_id(drv, 'boxCheck').click()
    wait(drv, lambda d: 'good' in by_id(d, 'boxAction').get_attribute('class') or 'bad' in by_id(d, 'boxAction').get_attribute('class'),
         15, 'the box check')
    check('good' in by_id(drv, 'boxAction').get_attribute('class'), 'the box answers its check: ' + by_id(drv, 'boxAction').text)


def install(drv, lang):
    by_id(drv, 'boxInstall').click()
    wait(drv, lambda d: by_id(d, 'tab-install').get_attribute('aria-selected') == 'true', 5, 'install tab')
    check(by_id(drv, 'installHost').get_attribute('value') == BOX_IP, 'the flow starts with the chosen box')
    shot(drv, 'install-box-' + lang)
    by_id(drv, 'installNext').click()
    # A PPD file that is not there: the printer step fails with the host's message.
    drv.find_element(By.CSS_SELECTOR, 'input[name=driverHow][value=ppd]').click()
    by_id(drv, 'ppdPath').send_keys('/nonexistent/marlin.ppd')
    by_id(drv, 'installNext').click()
    name = by_id(drv, 'queueName')
    name.clear()
    name.send_keys(PRINTER)
    shot(drv, 'install-name-' + lang)
    by_id(drv, 'installNext').click()
    wait(drv, lambda d: d.find_elements(By.CSS_SELECTOR, 'li.task.failed'), 60, 'the failed printer step')
    failed = drv.find_element(By.CSS_SELECTOR, 'li.task.failed')
    check(failed.get_attribute('data-task') == 'runPrinter', 'the printer step is the one that failed')
    check(failed.find_element(By.CSS_SELECTOR, '.why').text != '', 'with the host\'s message')
    check(drv.find_element(By.CSS_SELECTOR, 'li[data-task=runPort]').get_attribute('class').find('done') >= 0,
          'the port step before it is done')
    check(by_id(drv, 'installRetry').is_displayed(), 'Retry is offered')
    shot(drv, 'install-failed-' + lang)
    # Back to the driver, keeping the rest: an installed driver this time.
    by_id(drv, 'installBack').click()
    by_id(drv, 'installBack').click()
    drv.find_element(By.CSS_SELECTOR, 'input[name=driverHow][value=installed]').click()
    wait(drv, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#driverSelect option')) > 0, 60, 'the driver list')
    by_id(drv, 'driverFilter').send_keys('LaserJet Series PCL 4/5')
    wait(drv, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#driverSelect option')) > 0, 10, 'a LaserJet driver')
    drv.find_element(By.CSS_SELECTOR, '#driverSelect option').click()
    shot(drv, 'install-driver-' + lang)
    by_id(drv, 'installNext').click()
    check(by_id(drv, 'queueName').get_attribute('value') == PRINTER, 'the name typed before is kept')
    by_id(drv, 'installNext').click()
    wait(drv, lambda d: by_id(d, 'installAgain').is_displayed() or d.find_elements(By.CSS_SELECTOR, 'li.task.failed'),
         150, 'the end of the install')
    states = js(drv, 'return Array.from(document.querySelectorAll("li.task")).map(function (l) { return l.dataset.task + ":" + l.className; })')
    check(all('done' in s for s in states), 'every step done: %s' % states)
    check(len(re.findall(r'onJsCallEvent \S+ createPrinterPort ', log_text())) == 1,
          'the port was created once, not again after Back')
    shot(drv, 'install-done-' + lang)
    check(queue_exists(), 'the queue is in CUPS')
    wait(drv, lambda d: len(sink_jobs()) >= 1, 60, 'the test page at the box\'s print port')
    jobs = sink_jobs()
    if check(len(jobs) >= 1, 'a job arrived at the box\'s print port'):
        with open(os.path.join(SINK_DIR, jobs[0]), 'rb') as f:
            check(b'\x1bE' in f.read(200), 'it is the PCL the driver made')


def printers(drv, lang):
    tab(drv, 'printers')
    card = 'li[data-printer="%s"]' % PRINTER
    wait(drv, lambda d: d.find_elements(By.CSS_SELECTOR, card), 30, 'the printer on the printers page')
    c = drv.find_element(By.CSS_SELECTOR, card)
    check('9100' in c.text, 'its port is shown')
    before = len(sink_jobs())
    c.find_element(By.CSS_SELECTOR, 'button[data-act=testImage]').click()
    wait(drv, lambda d: 'good' in c.find_element(By.CSS_SELECTOR, '.state').get_attribute('class')
         or 'bad' in c.find_element(By.CSS_SELECTOR, '.state').get_attribute('class'), 90, 'the test picture')
    check('good' in c.find_element(By.CSS_SELECTOR, '.state').get_attribute('class'),
          'the test picture was sent: ' + c.find_element(By.CSS_SELECTOR, '.state').text)
    wait(drv, lambda d: len(sink_jobs()) > before, 60, 'the test picture at the print port')
    shot(drv, 'printers-' + lang)
    c.find_element(By.CSS_SELECTOR, 'button[data-act=remove]').click()
    check(js(drv, 'return document.getElementById("confirmDialog").open'), 'removing asks first')
    shot(drv, 'printers-confirm-' + lang)
    drv.switch_to.active_element.send_keys(Keys.ESCAPE)
    check(not js(drv, 'return document.getElementById("confirmDialog").open') and queue_exists(),
          'Escape keeps the printer')
    c.find_element(By.CSS_SELECTOR, 'button[data-act=remove]').click()
    by_id(drv, 'confirmOk').click()
    wait(drv, lambda d: not d.find_elements(By.CSS_SELECTOR, card), 30, 'the printer gone from the page')
    check(not queue_exists(), 'the queue is gone from CUPS')


def install_from_package(drv):
    """A second printer from a driver package: downloaded, unpacked, its PPD
    named by its path inside the package."""
    tab(drv, 'install')
    if by_id(drv, 'installAgain').is_displayed():
        by_id(drv, 'installAgain').click()
    host = by_id(drv, 'installHost')
    host.clear()
    host.send_keys(BOX_IP)
    by_id(drv, 'installNext').click()
    drv.find_element(By.CSS_SELECTOR, 'input[name=driverHow][value=url]').click()
    by_id(drv, 'archiveUrl').send_keys(os.environ['DRIVER_URL'])
    by_id(drv, 'archiveFile').send_keys('marlin/laserjet.ppd')
    shot(drv, 'install-package-zh')
    by_id(drv, 'installNext').click()
    name = by_id(drv, 'queueName')
    name.clear()
    name.send_keys('Marlin Package')
    before = len(sink_jobs())
    by_id(drv, 'installNext').click()
    wait(drv, lambda d: by_id(d, 'installAgain').is_displayed() or d.find_elements(By.CSS_SELECTOR, 'li.task.failed'),
         150, 'the end of the package install')
    states = js(drv, 'return Array.from(document.querySelectorAll("li.task")).map(function (l) { return l.dataset.task + ":" + l.className; })')
    check(all('done' in s for s in states) and any(s.startswith('runExtract') for s in states),
          'download, unpack and the rest done: %s' % states)
    wait(drv, lambda d: len(sink_jobs()) > before, 60, 'the second printer\'s test page at the print port')


def agent(drv, lang):
    tab(drv, 'agent')
    # Without the agent rows in this build the page says so at once.
    wait(drv, lambda d: by_id(d, 'agentUnavailable').is_displayed() or js(d, 'return host.pendingCount()') == 0, 10,
         'the agent page settled')
    time.sleep(0.5)
    if by_id(drv, 'agentUnavailable').is_displayed():
        print('note: the agent rows are not in this build; the page says so', flush=True)
        check(not by_id(drv, 'agentDevice').is_enabled(), 'and offers no form that cannot work')
        shot(drv, 'agent-' + lang)
        return
    by_id(drv, 'agentDevice').send_keys('MRL0001')
    by_id(drv, 'agentKey').send_keys(SECRET)
    by_id(drv, 'agentLocalPort').clear()
    by_id(drv, 'agentLocalPort').send_keys(str(LOCAL_PORT))
    if SERVICE_PORT:
        by_id(drv, 'agentRemotePort').clear()
        by_id(drv, 'agentRemotePort').send_keys(SERVICE_PORT)
    drv.find_element(By.CSS_SELECTOR, '#agentForm button[type=submit]').click()
    wait(drv, lambda d: d.find_elements(By.CSS_SELECTOR, '#agentList li[data-device]') or 'bad' in by_id(d, 'agentState').get_attribute('class'),
         15, 'the mapping')
    check(by_id(drv, 'agentKey').get_attribute('value') == '', 'the password field is emptied')
    check(SECRET not in js(drv, 'return document.documentElement.outerHTML'), 'the password is nowhere in the page')
    check(SECRET not in log_text(), 'nor in the log')
    wait(drv, lambda d: d.find_element(By.CSS_SELECTOR, '#agentList [data-live=conn]').text not in ('', '…'), 10,
         'the polled state')
    if SERVICE_PORT:
        carry(drv)
    shot(drv, 'agent-' + lang)


def echo_through_mapping(data):
    """Sends data to the mapped local port and reads as much back (the box's
    service echoes), or returns what came before the connection ended."""
    back = b''
    with socket.create_connection(('127.0.0.1', LOCAL_PORT), timeout=20) as s:
        # No half-close: the relay ends both ways when one side ends.
        sender = threading.Thread(target=s.sendall, args=(data,))
        sender.start()
        while len(back) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            back += chunk
        sender.join()
    return back


def refused(_drv=None):
    try:
        socket.create_connection(('127.0.0.1', LOCAL_PORT), timeout=5).close()
        return False
    except OSError:
        return True


def carry(drv):
    """Starts the mapping from its card, sends bytes through it to the box
    behind the broker, then stops it from the card."""
    card = drv.find_element(By.CSS_SELECTOR, '#agentList li[data-device="MRL0001"]')
    card.find_element(By.CSS_SELECTOR, 'button[data-act=start]').click()
    wait(drv, lambda d: not refused(), 60, 'the local port to open')
    data = os.urandom(256 * 1024)
    try:
        back = echo_through_mapping(data)
    except OSError as e:
        back = b''
        print('mapping connection failed: %r' % e, flush=True)
    check(back == data, 'a mapping started from the page carries 256 KiB there and back (%d bytes came back)' % len(back))
    port_word = '#agentList li[data-port="127.0.0.1:%d"] [data-live=port]' % LOCAL_PORT
    wait(drv, lambda d: 'good' in d.find_element(By.CSS_SELECTOR, port_word).get_attribute('class'), 10,
         'the mapping shown as working')
    shot(drv, 'agent-running-zh')
    card = drv.find_element(By.CSS_SELECTOR, '#agentList li[data-device="MRL0001"]')
    card.find_element(By.CSS_SELECTOR, 'button[data-act=stop]').click()
    wait(drv, refused, 30, 'the local port to close after stop')


def tool(drv, lang):
    tab(drv, 'tool')
    wait(drv, lambda d: by_id(d, 'toolUnavailable').is_displayed() or by_id(d, 'toolFacts').text != '', 15,
         'the tool facts or the notice')
    if by_id(drv, 'toolUnavailable').is_displayed():
        print('note: the remote tool rows are not in this build; the page says so', flush=True)
    elif TOOL_PATH:
        use_tool(drv)
    shot(drv, 'tool-' + lang)


def tool_fact(drv, n):
    """The n-th value of the tool's facts: installed, location, running."""
    return drv.find_elements(By.CSS_SELECTOR, '#toolFacts dd')[n].text


def use_tool(drv):
    """Installs the tool from the catalogue, writes a box into its
    configuration and reads it back, then runs and stops it."""
    check(tool_fact(drv, 0) == '未安装', 'the tool is not installed yet')
    by_id(drv, 'toolInstall').click()
    wait(drv, lambda d: tool_fact(d, 0) == '已安装', 60, 'the tool installed')
    check(tool_fact(drv, 1) == TOOL_PATH, 'at its place in the home folder')
    check(by_id(drv, 'toolInstall').text == '重新下载安装', 'the install button now offers a reinstall')
    by_id(drv, 'toolDevice').send_keys('MRL0002')
    by_id(drv, 'toolKey').send_keys(SECRET)
    by_id(drv, 'toolRemark').send_keys('front desk')
    drv.find_element(By.CSS_SELECTOR, '#toolForm button[type=submit]').click()
    # The line still says "installed" until the answer comes.
    wait(drv, lambda d: '配置已写入' in by_id(d, 'toolState').text or 'bad' in by_id(d, 'toolState').get_attribute('class'),
         30, 'the configuration written')
    check('配置已写入' in by_id(drv, 'toolState').text, 'the configuration is written: ' + by_id(drv, 'toolState').text)
    check(by_id(drv, 'toolKey').get_attribute('value') == '', 'the tool password field is emptied')
    by_id(drv, 'toolRead').click()
    wait(drv, lambda d: 'MRL0002' in by_id(d, 'toolConfigText').text, 15, 'the configuration read back')
    text = by_id(drv, 'toolConfigText').text
    check('MRL0002' in text and 'front desk' in text and '19100' in text, 'the read-back holds the box entry')
    check(SECRET not in js(drv, 'return document.documentElement.outerHTML'), 'the tool password is nowhere in the page')
    by_id(drv, 'toolRun').click()
    wait(drv, lambda d: tool_fact(d, 2) == '运行中', 30, 'the tool running')
    # "Stop its mappings" starts the tool once more with -stop; the running
    # copy keeps the control pipe.
    by_id(drv, 'toolStop').click()
    tool_log = os.path.join(os.path.dirname(TOOL_PATH), 'tunnelmate.log')
    wait(drv, lambda d: 'args: -min -stop' in open(tool_log).read(), 30, 'the tool told to stop its mappings')
    check(open(tool_log).read().startswith('args: -min\nlistening\n'), 'the first start runs minimised and serves the pipe')


def about(drv, lang):
    tab(drv, 'about')
    wait(drv, lambda d: 'v1.3.1' in by_id(d, 'platform').text, 10, 'the platform facts')
    wait(drv, lambda d: 'tessaly start' in by_id(d, 'logText').text, 10, 'the log')
    first = by_id(drv, 'logText').text
    time.sleep(4.5)  # two rounds of following
    check('getLogs [truncated]' not in by_id(drv, 'logText').text, 'reading the log adds nothing to what it shows')
    check(by_id(drv, 'logText').text.startswith(first[:200]), 'the log is not rewritten from elsewhere')
    shot(drv, 'about-' + lang)


def layout():
    """Every page in both languages on a 150 % desktop: the window is 800 x 600
    and the page zoomed, so the page has 533 x 400 CSS pixels. Nothing may
    need a horizontal scroll bar, and every tab stays reachable."""
    drv = start()
    try:
        for lang in ('zh', 'en'):
            open_page(drv, lang)
            zoom = js(drv, 'return window.innerWidth')
            check(zoom < 600, '%s: the page is zoomed (%s CSS pixels wide)' % (lang, zoom))
            # The driver's pointer misses under page zoom; the keyboard walks the tabs.
            js(drv, 'document.getElementById("tab-boxes").focus()')
            for i, name in enumerate(('boxes', 'install', 'printers', 'agent', 'tool', 'about')):
                if i:
                    drv.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
                wait(drv, lambda d: by_id(d, 'tab-' + name).get_attribute('aria-selected') == 'true', 5, 'tab ' + name)
                time.sleep(0.5)
                wide = js(drv, 'return [document.documentElement.scrollWidth, document.documentElement.clientWidth]')
                check(wide[0] <= wide[1], '%s %s: no horizontal scrolling %s' % (lang, name, wide))
                shot(drv, 'zoom150-%s-%s' % (name, lang))
    finally:
        try:
            drv.quit()
        except Exception as e:
            check(False, 'the session ends cleanly: %r' % e)
    return 1 if failures else 0


def main():
    if '--layout' in sys.argv:
        return layout()
    drv = start()
    try:
        open_page(drv, 'zh')
        check(drv.title == 'Tessaly', 'the built-in page is shown')
        check(js(drv, 'return document.activeElement.id') == 'discover', 'the search button has the focus')
        bridge_helper(drv)
        keyboard(drv)
        find_box(drv)
        shot(drv, 'boxes-zh')
        install(drv, 'zh')
        # The same pages in English, the new printer among them.
        open_page(drv, 'en')
        check(by_id(drv, 'tab-printers').text == 'Printers', 'English texts')
        find_box(drv)
        shot(drv, 'boxes-en')
        by_id(drv, 'boxInstall').click()
        shot(drv, 'install-box-en')
        for name in ('printers', 'agent', 'tool', 'about'):
            tab(drv, name)
            time.sleep(1.5)
            shot(drv, name + '-en')
        open_page(drv, 'zh')
        printers(drv, 'zh')
        install_from_package(drv)
        agent(drv, 'zh')
        tool(drv, 'zh')
        about(drv, 'zh')
    finally:
        try:
            drv.quit()
        except Exception as e:  # the report below matters more than a failed goodbye
            check(False, 'the session ends cleanly: %r' % e)
    if failures:
        print('%d failed: %s' % (len(failures), failures), flush=True)
        print('--- log tail:\n' + log_text()[-6000:], flush=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
