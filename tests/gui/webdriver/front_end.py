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


# Texts of other programs and of the host's own keys that must never reach
# the Chinese page outside a details line.
RAW = ['dial tcp', 'connection refused', 'No connection could be made', 'Bad file descriptor', 'ERROR CODE',
       'not exist', 'already start', 'password not match', 'Cannot open the file as archive', 'is not a file inside',
       'unhandled call', 'Sent to the printer', 'Installed: Installed', 'NTamd64', 'tessaly-go', 'steps']


def no_raw_text(text):
    return not any(r in text for r in RAW)


def check_zh_page(drv, lang, what):
    """The Chinese page shows no raw or English host text, details lines aside."""
    if lang != 'zh':
        return
    text = js(drv, """var c = document.body.cloneNode(true);
        // Details lines and the log are the raw texts' own places.
        c.querySelectorAll('.detail, #logText, [hidden], script, .sr:not(#announce)').forEach(function (n) { n.remove(); });
        return c.innerText + ' ' + Array.from(document.querySelectorAll('[aria-label]')).map(function (n) {
          return n.getAttribute('aria-label'); }).join(' ');""")
    bad = [r for r in RAW if r in text]
    check(not bad, '%s: no raw or English host text in the Chinese page %s' % (what, bad))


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


def error_table(drv):
    """Every known host answer has a sentence in both languages naming a
    cause and an action, the Chinese one without English words; an unknown
    answer gets the general sentence and its raw text as the detail."""
    cases = [(-999, 'password not match', 'startAgent'), (-999, 'already start', 'startAgent'),
             (-999, 'not exist', 'agentState'), (-999, 'AgentSet already exist', 'setAgent'),
             (1, 'stop the device to change its password', 'setAgent'),
             (-1012, 'administrator prompt cancelled', 'addPrinter'),
             (-1012, 'not authorised as administrator', 'addPrinter'), (-1005, 'exit status 3', 'addPrinter'),
             (-999, 'ERROR CODE 1282: Connection refused', 'getPrinterInfoList'),
             (-999, 'The printer or class does not exist.', 'setDefaultPrinter'),
             (-999, 'driver not found: Foo', 'addPrinter'), (0, 'HTTP 404: /driver.zip', 'downloadDriver'),
             (0, 'HTTP 503: busy', 'downloadDriver'), (0, 'checksum mismatch: want a got b', 'downloadDriver'),
             (0, 'server unreachable: couldn\'t connect', 'downloadDriver'),
             (0, 'certificate not trusted: x', 'downloadDriver'), (-999, 'archive too large', 'extractFile'),
             (-999, 'archive: Cannot open the file as archive', 'extractFile'),
             (-1, 'ppd: not a PPD file', 'importPpd'), (-1, 'ppd: too large', 'importPpd'),
             (-999, 'unhandled call', 'listAgents')]
    got = js(drv, """var out = [];
        arguments[0].forEach(function (c) {
          var e = {name: 'HostError', code: c[0], hostMsg: c[1], cmd: c[2]};
          var row = [c[1]];
          ['zh', 'en'].forEach(function (l) { i18n.setLang(l); var x = errors.explain(e); row.push(x.key, x.text, x.detail); });
          out.push(row);
        });
        i18n.setLang('zh');
        var u = errors.explain({name: 'HostError', code: -999, hostMsg: 'Bad file descriptor', cmd: 'x'});
        return {rows: out, unknown: u};""", cases)
    allowed = re.compile(r'MD5|PPD|https|\.ppd(\.gz)?|\d+')
    for msg, zkey, ztext, zdetail, ekey, etext, edetail in got['rows']:
        latin = re.findall(r'[A-Za-z]+', allowed.sub('', ztext))
        check(zkey != 'general' and zkey == ekey and ztext != etext and not latin and msg not in ztext,
              'the answer %r has its own sentences: %s / %s' % (msg, ztext, etext))
    u = got['unknown']
    check(u['key'] == 'general' and u['detail'] == 'Bad file descriptor' and 'Bad file' not in u['text'],
          'an unknown answer: the general sentence, its raw text only as detail')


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
    # The page asks whether the box answers before the driver step shows.
    wait(drv, lambda d: by_id(d, 'step2').is_displayed(), 20, 'the driver step')
    # A PPD file that is not there: the printer step fails with the host's message.
    drv.find_element(By.CSS_SELECTOR, 'input[name=driverHow][value=ppd]').click()
    by_id(drv, 'ppdPath').send_keys('/nonexistent/marlin.ppd')
    by_id(drv, 'installNext').click()
    name = by_id(drv, 'queueName')
    name.clear()
    name.send_keys(PRINTER)
    shot(drv, 'install-name-' + lang)
    by_id(drv, 'installNext').click()
    wait(drv, lambda d: d.find_elements(By.CSS_SELECTOR, 'li.task.failed'), 60, 'the failed driver step')
    failed = drv.find_element(By.CSS_SELECTOR, 'li.task.failed')
    # Reading the chosen PPD fails first; a host without that step fails at the printer.
    check(failed.get_attribute('data-task') in ('runImport', 'runPrinter'), 'the PPD step is the one that failed')
    why = failed.find_element(By.CSS_SELECTOR, '.why').text
    check(why != '' and no_raw_text(why), 'with a sentence of its own, nothing raw: ' + why)
    check(by_id(drv, 'installRetry').is_displayed(), 'Retry is offered')
    shot(drv, 'install-failed-' + lang)
    check_zh_page(drv, lang, 'the failed install')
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
    check(not by_id(drv, 'optDefault').is_selected(), '"Make it the default" starts unticked')
    by_id(drv, 'optDefault').click()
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
    check(bool(c.find_elements(By.CSS_SELECTOR, '[data-default]')), 'it is marked as the default printer')
    check('空闲' in c.text, 'its state is shown: ' + ' / '.join(c.text.splitlines()[:3]))
    check(c.find_element(By.CSS_SELECTOR, 'button[data-act=remove]').get_attribute('aria-label') == '删除 ' + PRINTER,
          'its buttons name the printer')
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
    """A second printer from a driver package: downloaded (a wrong address
    first, named as not found), unpacked, its PPD named by its path inside
    the package."""
    url = os.environ['DRIVER_URL']
    md5 = os.environ.get('DRIVER_MD5', '')
    tab(drv, 'install')
    if by_id(drv, 'installAgain').is_displayed():
        by_id(drv, 'installAgain').click()
    host = by_id(drv, 'installHost')
    host.clear()
    host.send_keys(BOX_IP)
    by_id(drv, 'installNext').click()
    wait(drv, lambda d: by_id(d, 'step2').is_displayed(), 20, 'the driver step')
    drv.find_element(By.CSS_SELECTOR, 'input[name=driverHow][value=url]').click()
    by_id(drv, 'archiveUrl').send_keys(url + '.missing')
    by_id(drv, 'archiveMd5').send_keys(md5)
    by_id(drv, 'archiveFile').send_keys('marlin/laserjet.ppd')
    shot(drv, 'install-package-zh')
    by_id(drv, 'installNext').click()
    name = by_id(drv, 'queueName')
    name.clear()
    name.send_keys('Marlin Package')
    by_id(drv, 'installNext').click()
    wait(drv, lambda d: d.find_elements(By.CSS_SELECTOR, 'li.task.failed') or by_id(d, 'installAgain').is_displayed(),
         60, 'the download of a missing package')
    why = drv.find_elements(By.CSS_SELECTOR, 'li.task.failed[data-task=runDownload] .why')
    check(bool(why) and why[0].get_attribute('data-error') == 'http404',
          'a missing package is named as not found: %s' % (why[0].text if why else 'no failed download'))
    check_zh_page(drv, 'zh', 'the missing package')
    shot(drv, 'install-package-404-zh')
    by_id(drv, 'installBack').click()
    by_id(drv, 'installBack').click()
    by_id(drv, 'archiveUrl').clear()
    by_id(drv, 'archiveUrl').send_keys(url)
    by_id(drv, 'installNext').click()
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
            if lang == 'zh':
                error_table(drv)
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
                check(js(drv, 'return document.querySelector("main").scrollTop') == 0,
                      '%s %s: the tab opens at its top' % (lang, name))
                check_zh_page(drv, lang, 'the %s page' % name)
                shot(drv, 'zoom150-%s-%s' % (name, lang))
    finally:
        try:
            drv.quit()
        except Exception as e:
            check(False, 'the session ends cleanly: %r' % e)
    return 1 if failures else 0


# ---- the recovery run (--recover) ----

NOBOX_IP = os.environ.get('NOBOX_IP', '')
PPD_OUTSIDE = os.environ.get('PPD_OUTSIDE', '')
BOX_HOST = os.environ.get('BOX_HOST', '127.0.0.92')
AGENT_DEVICE = 'MRL0003'
AGENT_PORT = 19200
SUCCESS = ['打印机已安装好', '测试页已发送到打印机', 'The printer is installed', 'sent to the printer']


def sh(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True).stdout


def default_printer():
    out = sh('lpstat', '-d')
    return out.split(':', 1)[1].strip() if 'destination:' in out else ''


def cups_now():
    """Queues, the default and the port records, to compare before and after."""
    path = os.environ.get('TESSALY_PRINTER_PORT_TABLE', '')
    try:
        import json
        with open(path, encoding='utf-8') as f:
            ports = json.load(f)
    except (OSError, ValueError):
        ports = {}
    queues = sorted(l.split()[0] for l in sh('lpstat', '-e').splitlines() if l.strip())
    return {'queues': queues, 'default': default_printer(), 'ports': ports}


def task_state(drv, label):
    el = drv.find_elements(By.CSS_SELECTOR, 'li.task[data-task=%s]' % label)
    return el[0].get_attribute('class') if el else ''


def run_ended(d):
    return not by_id(d, 'installCancel').is_displayed() and by_id(d, 'step4').is_displayed() and (
        by_id(d, 'installAgain').is_displayed() or by_id(d, 'installRetry').is_displayed()
        or by_id(d, 'installUndo').is_displayed())


def wizard(drv, host, name, how='installed', default=False, test=True, reach=True, port=9100):
    """Box, driver and name through the wizard; stops before the run starts
    (the caller presses Install, or meets the name question)."""
    open_page(drv, 'zh')
    tab(drv, 'install')
    field = by_id(drv, 'installHost')
    field.clear()
    field.send_keys(host)
    by_id(drv, 'installPort').clear()
    by_id(drv, 'installPort').send_keys(str(port))
    by_id(drv, 'installNext').click()
    if not reach:
        wait(drv, lambda d: by_id(d, 'installGoOn').is_displayed(), 20, 'the question whether to go on')
        check(by_id(drv, 'installError').get_attribute('data-error') == 'boxSilent' and '没有应答' in by_id(drv, 'installError').text,
              'before the port step the page says the box does not answer: ' + by_id(drv, 'installError').text)
        shot(drv, 'install-unreachable-zh')
        by_id(drv, 'installGoOn').click()
    wait(drv, lambda d: by_id(d, 'step2').is_displayed(), 20, 'the driver step')
    if how == 'ppd':
        drv.find_element(By.CSS_SELECTOR, 'input[name=driverHow][value=ppd]').click()
        by_id(drv, 'ppdPath').send_keys(PPD_OUTSIDE)
    else:
        wait(drv, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#driverSelect option')) > 0, 60, 'the driver list')
        by_id(drv, 'driverFilter').send_keys('LaserJet Series PCL 4/5')
        wait(drv, lambda d: len(d.find_elements(By.CSS_SELECTOR, '#driverSelect option')) > 0, 10, 'a LaserJet driver')
        drv.find_element(By.CSS_SELECTOR, '#driverSelect option').click()
    by_id(drv, 'installNext').click()
    check(not by_id(drv, 'optDefault').is_selected(), '"Make it the default" starts unticked')
    q = by_id(drv, 'queueName')
    q.clear()
    q.send_keys(name)
    if default:
        by_id(drv, 'optDefault').click()
    if not test:
        by_id(drv, 'optTest').click()
    by_id(drv, 'installNext').click()


def install_no_box(drv):
    """An address with no box behind it: the page says so before the port
    step and at the test page, never success, and the default stays."""
    before = cups_now()
    wizard(drv, NOBOX_IP, 'Marlin Nobody', default=True, reach=False)
    wait(drv, run_ended, 150, 'the end of the run for an address with no box')
    why = drv.find_elements(By.CSS_SELECTOR, 'li.task[data-task=runTest] .why')
    check(bool(why) and why[0].get_attribute('data-error') == 'boxSilent' and NOBOX_IP in why[0].text,
          'the test page step says the box does not answer: %s' % (why[0].text if why else task_state(drv, 'runTest')))
    step4 = by_id(drv, 'step4').text
    check(not any(w in step4 for w in SUCCESS), 'no success text: ' + by_id(drv, 'runMessage').text)
    check('done' not in task_state(drv, 'runDefault'), 'the default step did not run')
    check(default_printer() == before['default'], 'the default printer is unchanged (%r)' % default_printer())
    guards = re.findall(r'onJsCallEvent \S+ setCloseGuard \{"active":(true|false)', log_text())
    check(guards[-2:] == ['true', 'false'], 'closing the window asks first while the run goes on, not after: %s' % guards)
    check_zh_page(drv, 'zh', 'the install for no box')
    shot(drv, 'install-nobox-zh')
    by_id(drv, 'langSwitch').click()
    check('does not answer' in by_id(drv, 'runList').text and by_id(drv, 'step4').is_displayed(),
          'the language switch keeps the run and says it in English')
    shot(drv, 'install-nobox-en')
    by_id(drv, 'langSwitch').click()
    undo(drv, before, 'the install for no box')


def undo(drv, before, what):
    wait(drv, lambda d: by_id(d, 'installUndo').is_displayed(), 10, 'Undo offered after ' + what)
    if not by_id(drv, 'installUndo').is_displayed():
        return
    by_id(drv, 'installUndo').click()
    wait(drv, lambda d: 'good' in by_id(d, 'runMessage').get_attribute('class') or 'bad' in by_id(d, 'runMessage').get_attribute('class'),
         60, 'the undo')
    after = cups_now()
    check(after == before, '%s undone: CUPS as it was (%s / %s)' % (what, before, after))
    check(not [l for l in sh('lpstat', '-o').splitlines() if l.strip()], 'no job left behind')


def cancel_and_undo(drv):
    before = cups_now()
    wizard(drv, NOBOX_IP, 'Marlin Cancel', default=True, reach=False)
    wait(drv, lambda d: 'running' in task_state(d, 'runTest'), 60, 'the test page step running')
    by_id(drv, 'installCancel').click()
    check('当前步骤完成后' in by_id(drv, 'runMessage').text, 'Cancel waits for the current step')
    wait(drv, run_ended, 120, 'the cancelled run to stop')
    check('notrun' in task_state(drv, 'runDefault'), 'the steps after it did not run')
    check(default_printer() == before['default'], 'the default is unchanged after Cancel')
    shot(drv, 'install-cancelled-zh')
    undo(drv, before, 'the cancelled install')


def name_exists(drv):
    """A name in use: the page offers Replace or a free name, never silently
    overwrites."""
    sh('lpadmin', '-p', 'Marlin_Exists', '-E', '-v', 'socket://%s:9101' % BOX_IP, '-m', 'drv:///sample.drv/laserjet.ppd')
    wizard(drv, BOX_IP, 'Marlin Exists', test=False)
    wait(drv, lambda d: by_id(d, 'installReplace').is_displayed(), 30, 'the name question')
    check('Marlin Exists (2)' in by_id(drv, 'installFreeName').text, 'a free name is offered: ' + by_id(drv, 'installFreeName').text)
    check(':9101' in sh('lpstat', '-v', 'Marlin_Exists'), 'nothing was changed yet')
    shot(drv, 'install-name-exists-zh')
    by_id(drv, 'installReplace').click()
    wait(drv, run_ended, 120, 'the replacing install')
    check(by_id(drv, 'installAgain').is_displayed(), 'the replacing install went through')
    check('%s:9100' % BOX_IP in sh('lpstat', '-v', 'Marlin_Exists'), 'the printer was replaced when asked')
    sh('lpadmin', '-x', 'Marlin_Exists')


def own_ppd(drv):
    """A PPD from a folder outside the working folder installs and prints."""
    before = len(sink_jobs())
    wizard(drv, BOX_IP, 'Marlin Own PPD', how='ppd')
    wait(drv, run_ended, 150, 'the install from the chosen PPD')
    states = js(drv, 'return Array.from(document.querySelectorAll("li.task")).map(function (l) { return l.dataset.task + ":" + l.className; })')
    check(all('done' in x for x in states), 'every step done with the chosen PPD: %s' % states)
    check(':task done' in ''.join(states) and 'runImport:task done' in states, 'the chosen file was read into a private copy')
    wait(drv, lambda d: len(sink_jobs()) > before, 60, 'the test page from the chosen PPD at the print port')
    check(by_id(drv, 'runMessage').text == '打印机已安装好。', 'and the page says so: ' + by_id(drv, 'runMessage').text)
    sh('lpadmin', '-x', 'Marlin_Own_PPD')


class Echo:
    """The box's service behind the broker (echoes) and its web port (hangs up)."""
    def __init__(self):
        self.echo = socket.create_server((BOX_HOST, 0))
        self.web = socket.create_server((BOX_HOST, 80))
        self.port = self.echo.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._echo, daemon=True).start()
        threading.Thread(target=self._web, daemon=True).start()

    def _echo(self):
        while True:
            c, _ = self.echo.accept()
            self.accepted += 1
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    @staticmethod
    def _one(c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)

    def _web(self):
        while True:
            c, _ = self.web.accept()
            c.close()


class Broker:
    def __init__(self):
        import json
        self.argv = json.loads(os.environ['BROKER_ARGV'])
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith('ready'), 'the broker is up: ' + line.strip())
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def local_refused():
    try:
        socket.create_connection(('127.0.0.1', AGENT_PORT), timeout=5).close()
        return False
    except OSError:
        return True


def echo_local(size=128 * 1024):
    data = os.urandom(size)
    back = b''
    try:
        with socket.create_connection(('127.0.0.1', AGENT_PORT), timeout=20) as c:
            sender = threading.Thread(target=c.sendall, args=(data,))
            sender.start()
            while len(back) < len(data):
                chunk = c.recv(65536)
                if not chunk:
                    break
                back += chunk
            sender.join()
    except OSError as e:
        print('mapping connection failed: %r' % e, flush=True)
    return back == data


def agent_card(drv):
    cards = drv.find_elements(By.CSS_SELECTOR, '#agentList li[data-device="%s"]' % AGENT_DEVICE)
    return cards[0] if cards else None


def headline(drv):
    c = agent_card(drv)
    if not c:
        return ('', '')
    h = c.find_element(By.CSS_SELECTOR, '[data-live=headline]')
    return (h.get_attribute('data-state') or '', h.text)


def agent_shot(drv, name):
    if agent_card(drv):
        js(drv, 'arguments[0].scrollIntoView()', agent_card(drv))
    shot(drv, name)


def card_button(drv, act):
    return agent_card(drv).find_element(By.CSS_SELECTOR, '[data-act=%s]' % act)


def agent_recover(drv, broker, echo):
    """A wrong password corrected on the page, then the broker down and back."""
    open_page(drv, 'zh')
    tab(drv, 'agent')
    wait(drv, lambda d: by_id(d, 'agentUnavailable').is_displayed() or js(d, 'return host.pendingCount()') == 0, 10,
         'the agent page settled')
    by_id(drv, 'agentDevice').send_keys(AGENT_DEVICE)
    by_id(drv, 'agentKey').send_keys('wrong-password')
    by_id(drv, 'agentLocalPort').clear()
    by_id(drv, 'agentLocalPort').send_keys(str(AGENT_PORT))
    by_id(drv, 'agentRemotePort').clear()
    by_id(drv, 'agentRemotePort').send_keys(str(echo.port))
    by_id(drv, 'agentSubmit').click()
    wait(drv, lambda d: agent_card(d) is not None, 15, 'the mapping card')
    card_button(drv, 'start').click()
    wait(drv, lambda d: headline(d)[0].startswith('stopped-'), 60, 'the failed start shown as stopped')
    state, text = headline(drv)
    check(state == 'stopped-boxPasswordErr' and '密码' in text, 'a wrong password: stopped, and why: ' + text)
    check(card_button(drv, 'retry').is_displayed(), 'with a Retry')
    check(local_refused(), 'the page stopped the failed start: nothing listens')
    check_zh_page(drv, 'zh', 'the wrong password')
    agent_shot(drv, 'agent-wrong-password-zh')
    # Correct it on the page.
    agent_card(drv).find_element(By.CSS_SELECTOR, 'li[data-port] [data-act=edit]').click()
    check(js(drv, 'return document.activeElement.id') == 'agentKey', 'Edit asks for the password')
    by_id(drv, 'agentKey').send_keys(SECRET)
    by_id(drv, 'agentSubmit').click()
    wait(drv, lambda d: 'good' in by_id(d, 'agentState').get_attribute('class') or 'bad' in by_id(d, 'agentState').get_attribute('class'),
         30, 'the edit saved')
    check('good' in by_id(drv, 'agentState').get_attribute('class'), 'the corrected password is taken: ' + by_id(drv, 'agentState').text)
    # The reason shown was the old password's: the card offers Start again.
    card_button(drv, 'start').click()
    wait(drv, lambda d: not local_refused(), 60, 'the mapping listening after the correction')
    check(echo_local(), 'the corrected mapping carries bytes there and back')
    wait(drv, lambda d: headline(d)[0] == 'working', 15, 'the card saying it works')
    # The broker goes down: a failed start is stopped for the user, with the cause in words.
    card_button(drv, 'stop').click()
    wait(drv, lambda d: local_refused() and headline(d)[0] in ('stopped', 'notStarted'), 30, 'the mapping stopped')
    broker.stop()
    card_button(drv, 'start').click()
    wait(drv, lambda d: headline(d)[0].startswith('stopped-'), 60, 'the start without a broker shown as stopped')
    state, text = headline(drv)
    check(state == 'stopped-connBrokerFail' and '中转服务器' in text, 'the broker down: stopped, and why: ' + text)
    check_zh_page(drv, 'zh', 'the broker down')
    agent_shot(drv, 'agent-broker-down-zh')
    by_id(drv, 'langSwitch').click()
    check('relay server' in headline(drv)[1], 'the same in English: ' + headline(drv)[1])
    agent_shot(drv, 'agent-broker-down-en')
    by_id(drv, 'langSwitch').click()
    broker.start()
    card_button(drv, 'retry').click()
    wait(drv, lambda d: not local_refused(), 60, 'the mapping listening once the broker is back')
    check(echo_local(), 'Retry works once the broker is back: bytes there and back')
    wait(drv, lambda d: headline(d)[0] == 'working', 15, 'the card saying it works again')
    agent_shot(drv, 'agent-working-zh')


def agent_after_restart(drv):
    """The assistant restarted: the mapping is listed again, started again,
    its password read from the key store."""
    open_page(drv, 'zh')
    tab(drv, 'agent')
    wait(drv, lambda d: agent_card(d) is not None, 30, 'the mapping listed after the restart')
    if agent_card(drv) is None:
        return
    wait(drv, lambda d: headline(d)[0] == 'working', 60, 'the restored mapping working')
    check('重新启动' in headline(drv)[1], 'the card says it started again after the restart: ' + headline(drv)[1])
    check(echo_local(), 'the restored mapping carries bytes')
    agent_shot(drv, 'agent-restored-zh')
    card_button(drv, 'stop').click()
    wait(drv, lambda d: local_refused(), 30, 'the restored mapping stopped')


def agent_without_key_store(drv):
    """A desktop with no Secret Service: the mapping comes back, the card
    asks for the password and says why; given, the mapping works."""
    open_page(drv, 'zh')
    tab(drv, 'agent')
    wait(drv, lambda d: agent_card(d) is not None, 30, 'the mapping listed without a key store')
    if agent_card(drv) is None:
        return
    wait(drv, lambda d: headline(d)[0] == 'needsPassword', 30, 'the card asking for the password')
    check('密码保管服务' in headline(drv)[1], 'and saying why: ' + headline(drv)[1])
    agent_shot(drv, 'agent-needs-password-zh')
    card_button(drv, 'password').click()
    check(js(drv, 'return document.activeElement.id') == 'agentKey', 'Enter password goes to the password field')
    by_id(drv, 'agentKey').send_keys(SECRET)
    by_id(drv, 'agentSubmit').click()
    wait(drv, lambda d: 'good' in by_id(d, 'agentState').get_attribute('class') or 'bad' in by_id(d, 'agentState').get_attribute('class'),
         30, 'the password saved')
    wait(drv, lambda d: card_button(d, 'start').is_displayed(), 10, 'Start offered')
    card_button(drv, 'start').click()
    wait(drv, lambda d: not local_refused(), 60, 'the mapping listening with the password given again')
    check(echo_local(), 'the mapping with the password given again carries bytes')
    card_button(drv, 'stop').click()
    wait(drv, lambda d: local_refused(), 30, 'the mapping stopped')


def recover():
    broker = Broker()
    broker.start()
    echo = Echo()
    drv = start()
    try:
        install_no_box(drv)
        cancel_and_undo(drv)
        name_exists(drv)
        own_ppd(drv)
        agent_recover(drv, broker, echo)
    finally:
        try:
            drv.quit()
        except Exception as e:
            check(False, 'the session ends cleanly: %r' % e)
    # The assistant again, with what the first run kept.
    drv = start()
    try:
        agent_after_restart(drv)
    finally:
        try:
            drv.quit()
        except Exception as e:
            check(False, 'the second session ends cleanly: %r' % e)
    # And once more on a desktop whose session bus has no key store.
    os.environ['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.abspath('no-session-bus')
    drv = start()
    try:
        agent_without_key_store(drv)
    finally:
        try:
            drv.quit()
        except Exception as e:
            check(False, 'the third session ends cleanly: %r' % e)
        broker.stop()
    if failures:
        print('%d failed: %s' % (len(failures), failures), flush=True)
        print('--- log tail:\n' + log_text()[-8000:], flush=True)
        return 1
    return 0


def main():
    if '--layout' in sys.argv:
        return layout()
    if '--recover' in sys.argv:
        return recover()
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
