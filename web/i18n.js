// Texts of the built-in pages in Chinese and English. The language comes
// from the page's lang query (the host adds lang=en in English mode);
// Chinese otherwise. Elements name their text with data-t (and data-t-label,
// data-t-placeholder, data-t-title for attributes).
(function () {
  'use strict';
  var zh = {
    title: 'Marlin 打印安装向导',
    langName: '中文', langOther: 'English', langSwitch: '切换语言',
    tabBoxes: '盒子', tabInstall: '安装打印机', tabPrinters: '打印机', tabAgent: '远程访问', tabTool: '远程工具',
    tabAbout: '本机',
    // boxes
    boxesHelp: '在局域网中查找 Marlin 盒子。盒子需通电，并与本机连接在同一网络。',
    discover: '查找盒子', searching: '正在查找局域网中的盒子…',
    found: function (n) { return '找到 ' + n + ' 个盒子'; },
    noBoxes: '还没有找到盒子。请确认盒子已通电并与电脑连接在同一网络，然后重新查找。',
    colName: '名称', colIp: 'IP 地址', colModel: '型号', colVersion: '版本', colMac: 'MAC', colId: '设备号',
    details: '详情', copyAddress: '复制地址', openPage: '打开管理页面', checkBox: '检查连接', installForBox: '为它安装打印机',
    copied: '已复制到剪贴板', checking: '正在联系盒子…', boxAnswers: '盒子有应答', boxSilent: '盒子没有应答',
    opening: '正在打开浏览器…', opened: '已在浏览器中打开',
    // install
    stepBox: '选择盒子', stepDriver: '选择驱动', stepName: '命名', stepRun: '安装',
    chooseBox: '选择要连接打印机的盒子，或直接输入地址。', typeAddress: '盒子地址', rawPort: '打印端口',
    noBoxesYet: '还没有找到盒子。', searchAgain: '重新查找', next: '下一步', back: '上一步',
    driverHow: '驱动来源', driverInstalled: '系统中已有的驱动', driverPpd: '本地 PPD 文件', driverUrl: '下载驱动包',
    driverFilter: '筛选', driverPick: '驱动', loadingDrivers: '正在读取驱动列表…',
    driversCount: function (n) { return '共 ' + n + ' 个驱动'; },
    ppdPath: 'PPD 文件路径', browse: '选择文件…', archiveUrl: '驱动包地址', archiveMd5: 'MD5（可选）',
    archiveFile: '驱动包内的 PPD 文件', archiveModel: '型号（可选）',
    queueName: '打印机名称', setDefault: '设为默认打印机', printTest: '安装后打印测试页', showQr: '测试页上印二维码',
    install: '开始安装', installing: '正在安装…', retryStep: '重试此步', skipStep: '跳过', done: '完成',
    installDone: '打印机已安装好。', installFailed: '这一步失败了，可以改正后重试，不必从头开始。',
    runDownload: '下载驱动包', runExtract: '解压驱动包', runPort: '创建打印端口', runPrinter: '安装打印机',
    runDefault: '设为默认打印机', runTest: '打印测试页',
    stWaiting: '等待', stRunning: '进行中', stDone: '完成', stFailed: '失败', stSkipped: '已跳过',
    needBox: '请选择一个盒子或输入地址。', needDriver: '请选择驱动。', needName: '请输入打印机名称。',
    badAddress: '地址格式不对，例如 192.168.1.20。', badPort: '端口应为 1 到 65535 之间的数字。',
    elapsed: function (s) { return '已用 ' + s + ' 秒'; }, downloadFailed: '下载失败。',
    startOver: '再装一台', gotoPrinters: '查看打印机',
    // printers
    printersHelp: '本机已安装的打印机。', refresh: '刷新', loading: '正在读取…',
    noPrinters: '还没有安装打印机。', colPrinter: '打印机', colPort: '端口', colDriver: '驱动',
    makeDefault: '设为默认', testPage: '打印测试页', testImage: '打印测试图片', ownImage: '打印我的图片…',
    remove: '删除', cloneFrom: '复制设置自…', cloneGo: '复制设置', bringOnline: '恢复联机',
    confirmRemove: function (n) { return '确定删除打印机 “' + n + '”？'; }, cancel: '取消', confirm: '确定',
    removed: '已删除', printed: '已发送到打印机', settingsCopied: '设置已复制', isDefault: '已设为默认',
    spoolerNeeded: '打印服务需要重新启动才能生效。', spoolerDown: '无法读取打印机列表：打印服务可能没有运行。',
    startSpooler: '启动打印服务', restartSpooler: '重启打印服务', spoolerStarted: '打印服务已启动',
    actions: '操作', working: '正在处理…',
    // agent
    agentHelp: '把盒子的端口映射到本机，在任何地方都能使用盒子。',
    deviceId: '设备号', devicePassword: '盒子密码', localIp: '本机地址', localPort: '本机端口', remotePort: '盒子端口',
    addMapping: '添加映射', start: '启动', stop: '停止', stopAll: '全部停止', mappings: '映射',
    noMappings: '还没有映射。', connState: '连接', deviceState: '设备', pickFree: '选空闲端口',
    traffic: '流量', notHandled: '这个版本的助手还不支持此功能。',
    mappingAdded: '映射已添加', started: '已启动', stopped: '已停止', allStopped: '已全部停止',
    // agent states
    s_: '未启动', s_starting: '正在启动', s_started: '已启动', s_stopping: '正在停止', s_stopped: '已停止',
    s_pending: '等待中', s_ok: '正常', s_portInUse: '本机端口已被占用', s_portCopyFail: '转发中断',
    s_boxAccountErr: '设备号未注册', s_boxDnsResolveFail: '无法解析域名', s_connBrokerFail: '无法连接中转服务器',
    s_connBoxFail: '与盒子握手失败', s_boxOfflineNotExist: '盒子离线或不存在', s_boxPasswordErr: '盒子密码错误',
    s_boxBanned: '盒子已被禁用', s_portInvalid: '盒子拒绝了此端口', s_boxNonRemote: '盒子不支持远程访问',
    s_unknownErr: '未知错误',
    // remote tool
    toolHelp: '远程工具是单独运行的映射程序，可以开机自动启动。',
    toolInstalled: '已安装', toolMissing: '未安装', toolPath: '位置', toolRunning: '运行中', toolNotRunning: '未运行',
    toolInstall: '下载并安装', toolReinstall: '重新下载安装', toolDownloading: '正在下载安装程序…', toolInstalling: '正在安装…',
    toolRun: '运行', toolStop: '停止映射', toolConfig: '为盒子配置', remark: '备注', webPort: '网页端口',
    portMap: '端口映射（盒子端口:本机端口，逗号分隔）', useCompress: '压缩传输', disableP2P: '不用 P2P',
    applyConfig: '写入配置', readConfig: '读取配置', configSaved: '配置已写入', configEmpty: '还没有配置文件。',
    badPortMap: '端口映射的格式应为 9100:19100,80:10080。',
    // about
    aboutHelp: '本机与助手的信息。', system: '系统', systemString: '平台', toolVersion: '助手版本', toolType: '助手类型',
    machineGUID: '机器标识', language: '界面语言', updates: '更新', updatesText: '助手每次启动时自动检查更新。',
    log: '日志', follow: '自动刷新', copyLog: '复制日志',
    // common
    failed: '失败：', hostNoAnswer: '助手没有及时应答。', noHost: '这个页面不在助手中运行。'
  };
  var en = {
    title: 'Marlin Printer Install Guidance',
    langName: 'English', langOther: '中文', langSwitch: 'Switch language',
    tabBoxes: 'Boxes', tabInstall: 'Install printer', tabPrinters: 'Printers', tabAgent: 'Remote access',
    tabTool: 'Remote tool', tabAbout: 'Computer',
    boxesHelp: 'Find Marlin boxes on the local network. A box must be powered on and on the same network as this computer.',
    discover: 'Find boxes', searching: 'Searching the local network for boxes…',
    found: function (n) { return n === 1 ? '1 box found' : n + ' boxes found'; },
    noBoxes: 'No box found yet. Make sure the box is powered on and on the same network as this computer, then search again.',
    colName: 'Name', colIp: 'IP address', colModel: 'Model', colVersion: 'Version', colMac: 'MAC', colId: 'Device id',
    details: 'Details', copyAddress: 'Copy address', openPage: 'Open its web page', checkBox: 'Check connection',
    installForBox: 'Install a printer for it', copied: 'Copied to the clipboard', checking: 'Contacting the box…',
    boxAnswers: 'The box answers', boxSilent: 'The box did not answer', opening: 'Opening the browser…',
    opened: 'Opened in the browser',
    stepBox: 'Box', stepDriver: 'Driver', stepName: 'Name', stepRun: 'Install',
    chooseBox: 'Choose the box the printer is connected to, or type its address.', typeAddress: 'Box address',
    rawPort: 'Print port', noBoxesYet: 'No box found yet.', searchAgain: 'Search again', next: 'Next', back: 'Back',
    driverHow: 'Driver from', driverInstalled: 'Drivers on this computer', driverPpd: 'A PPD file',
    driverUrl: 'Download a driver package', driverFilter: 'Filter', driverPick: 'Driver',
    loadingDrivers: 'Reading the driver list…', driversCount: function (n) { return n + ' drivers'; },
    ppdPath: 'PPD file path', browse: 'Choose file…', archiveUrl: 'Driver package address', archiveMd5: 'MD5 (optional)',
    archiveFile: 'PPD file inside the package', archiveModel: 'Model (optional)',
    queueName: 'Printer name', setDefault: 'Make it the default printer', printTest: 'Print a test page afterwards',
    showQr: 'QR code on the test page', install: 'Install', installing: 'Installing…', retryStep: 'Retry this step',
    skipStep: 'Skip', done: 'Done', installDone: 'The printer is installed.',
    installFailed: 'This step failed. Correct what is needed and retry it; the steps before it are kept.',
    runDownload: 'Download the driver package', runExtract: 'Unpack the driver package', runPort: 'Create the printer port',
    runPrinter: 'Install the printer', runDefault: 'Make it the default printer', runTest: 'Print the test page',
    stWaiting: 'Waiting', stRunning: 'Running', stDone: 'Done', stFailed: 'Failed', stSkipped: 'Skipped',
    needBox: 'Choose a box or type its address.', needDriver: 'Choose a driver.', needName: 'Type a printer name.',
    badAddress: 'That is not an address, for example 192.168.1.20.', badPort: 'The port is a number from 1 to 65535.',
    elapsed: function (s) { return s + ' s'; }, downloadFailed: 'The download failed.',
    startOver: 'Install another', gotoPrinters: 'Show printers',
    printersHelp: 'Printers installed on this computer.', refresh: 'Refresh', loading: 'Reading…',
    noPrinters: 'No printer installed yet.', colPrinter: 'Printer', colPort: 'Port', colDriver: 'Driver',
    makeDefault: 'Make default', testPage: 'Print test page', testImage: 'Print test picture', ownImage: 'Print my picture…',
    remove: 'Remove', cloneFrom: 'Copy settings from…', cloneGo: 'Copy settings', bringOnline: 'Bring online',
    confirmRemove: function (n) { return 'Remove the printer “' + n + '”?'; }, cancel: 'Cancel', confirm: 'OK',
    removed: 'Removed', printed: 'Sent to the printer', settingsCopied: 'Settings copied', isDefault: 'Now the default',
    spoolerNeeded: 'The print service needs a restart for this to take effect.',
    spoolerDown: 'The printer list cannot be read: the print service may not be running.',
    startSpooler: 'Start the print service', restartSpooler: 'Restart the print service',
    spoolerStarted: 'The print service is running', actions: 'Actions', working: 'Working…',
    agentHelp: 'Map the box\'s ports to this computer and use the box from anywhere.',
    deviceId: 'Device id', devicePassword: 'Box password', localIp: 'Local address', localPort: 'Local port',
    remotePort: 'Box port', addMapping: 'Add mapping', start: 'Start', stop: 'Stop', stopAll: 'Stop all',
    mappings: 'Mappings', noMappings: 'No mapping yet.', connState: 'Connection', deviceState: 'Device',
    pickFree: 'Pick a free port', traffic: 'Traffic',
    notHandled: 'This version of the assistant does not offer this yet.', mappingAdded: 'Mapping added',
    started: 'Started', stopped: 'Stopped', allStopped: 'All stopped',
    s_: 'Not started', s_starting: 'Starting', s_started: 'Started', s_stopping: 'Stopping', s_stopped: 'Stopped',
    s_pending: 'Pending', s_ok: 'OK', s_portInUse: 'Local port already in use', s_portCopyFail: 'Forwarding broke off',
    s_boxAccountErr: 'Device id not registered', s_boxDnsResolveFail: 'Name resolution failed',
    s_connBrokerFail: 'Cannot reach the relay server', s_connBoxFail: 'Handshake with the box failed',
    s_boxOfflineNotExist: 'Box offline or unknown', s_boxPasswordErr: 'Wrong box password', s_boxBanned: 'Box banned',
    s_portInvalid: 'The box refused this port', s_boxNonRemote: 'The box does not support remote access',
    s_unknownErr: 'Unknown error',
    toolHelp: 'The remote tool is a separate mapping program that can start with the computer.',
    toolInstalled: 'Installed', toolMissing: 'Not installed', toolPath: 'Location', toolRunning: 'Running',
    toolNotRunning: 'Not running', toolInstall: 'Download and install', toolReinstall: 'Download and reinstall', toolDownloading: 'Downloading the installer…',
    toolInstalling: 'Installing…', toolRun: 'Run', toolStop: 'Stop its mappings', toolConfig: 'Configure for a box',
    remark: 'Note', webPort: 'Web port', portMap: 'Port mappings (box port:local port, comma separated)',
    useCompress: 'Compress traffic', disableP2P: 'No P2P', applyConfig: 'Save configuration',
    readConfig: 'Read configuration', configSaved: 'Configuration saved', configEmpty: 'No configuration file yet.',
    badPortMap: 'Port mappings look like 9100:19100,80:10080.',
    aboutHelp: 'Facts about this computer and the assistant.', system: 'System', systemString: 'Platform',
    toolVersion: 'Assistant version', toolType: 'Assistant type', machineGUID: 'Machine id', language: 'Language',
    updates: 'Updates', updatesText: 'The assistant looks for updates each time it starts.', log: 'Log',
    follow: 'Refresh automatically', copyLog: 'Copy log',
    failed: 'Failed: ', hostNoAnswer: 'The assistant did not answer in time.',
    noHost: 'This page is not running inside the assistant.'
  };

  // Texts the host answers with, in the other language. Keys are the host's
  // own texts; a text not listed is shown as the host gave it.
  var hostTexts = {
    zh: {
      'The printer or class does not exist.': '打印机不存在。',
      'device token not exist': '还没有找到这个盒子，请先查找盒子。',
      'not exist': '不存在。',
      'AgentSet already exist': '这个映射已存在；先停止该盒子再修改。',
      'timeout': '助手没有及时应答。',
      'unhandled call': zh.notHandled,
      'no host': zh.noHost
    },
    en: {
      '文件不存在': 'The file does not exist.',
      '下载出错, 无效驱动地址': 'Download error: invalid driver address.',
      'device token not exist': 'This box has not been found yet: search for boxes first.',
      'not exist': 'It does not exist.',
      'AgentSet already exist': 'This mapping already exists; stop the box before changing it.',
      'timeout': en.hostNoAnswer,
      'unhandled call': en.notHandled,
      'no host': en.noHost
    }
  };
  // Host texts that start with a fixed part and end with a name.
  var hostPrefixes = {
    zh: [['driver not found: ', '找不到驱动：'], ['port not exist: ', '端口不存在：'],
         ['invalid file name: ', '文件名无效：'], ['fail to start worker: ', '无法启动管理进程：']],
    en: [['fail to start worker: ', 'The administrator process could not start: ']]
  };

  var params = new URLSearchParams(location.search);
  var lang = params.get('lang') === 'en' ? 'en' : 'zh';
  var table = lang === 'en' ? en : zh;
  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';

  function t(key) {
    var v = table[key];
    if (v === undefined) v = zh[key];
    if (v === undefined) return key;
    return typeof v === 'function' ? v.apply(null, Array.prototype.slice.call(arguments, 1)) : v;
  }

  // The text for a failed host call, in the page's language.
  function hostError(err) {
    if (!err) return '';
    if (err.name === 'HostError' && err.code === null) return err.hostMsg === 'no host' ? t('noHost') : t('hostNoAnswer');
    var msg = err.name === 'HostError' ? err.hostMsg : String(err.message || err);
    if (!msg) return t('failed') + (err.code !== undefined ? 'code ' + err.code : '');
    if (hostTexts[lang][msg]) return hostTexts[lang][msg];
    var prefixes = hostPrefixes[lang];
    for (var i = 0; i < prefixes.length; i++)
      if (msg.indexOf(prefixes[i][0]) === 0) return prefixes[i][1] + msg.slice(prefixes[i][0].length);
    return msg;
  }

  function apply(root) {
    (root || document).querySelectorAll('[data-t]').forEach(function (el) { el.textContent = t(el.dataset.t); });
    (root || document).querySelectorAll('[data-t-label]').forEach(function (el) {
      el.setAttribute('aria-label', t(el.dataset.tLabel));
    });
    (root || document).querySelectorAll('[data-t-placeholder]').forEach(function (el) {
      el.setAttribute('placeholder', t(el.dataset.tPlaceholder));
    });
    (root || document).querySelectorAll('[data-t-title]').forEach(function (el) {
      el.setAttribute('title', t(el.dataset.tTitle));
    });
  }

  // The same page in the other language.
  function otherLanguageUrl() {
    var p = new URLSearchParams(location.search);
    if (lang === 'en') p.delete('lang');
    else p.set('lang', 'en');
    var q = p.toString();
    return location.pathname + (q ? '?' + q : '') + location.hash;
  }

  window.i18n = {lang: lang, t: t, hostError: hostError, apply: apply, otherLanguageUrl: otherLanguageUrl};
  window.t = t;
})();
