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
    copied: '已复制到剪贴板', checking: '正在联系盒子…', boxAnswers: '盒子有应答', boxSilent: '盒子没有应答。请确认盒子已通电并接入网络。',
    opening: '正在打开浏览器…', opened: function (u) { return '已请求浏览器打开 ' + u + '。如果没有打开，请复制地址到浏览器中。'; },
    // install
    stepBox: '选择盒子', stepDriver: '选择驱动', stepName: '命名', stepRun: '安装',
    chooseBox: '选择要连接打印机的盒子，或直接输入地址。', typeAddress: '盒子地址', rawPort: '打印端口',
    noBoxesYet: '还没有找到盒子。', searchAgain: '重新查找', next: '下一步', back: '上一步',
    driverHow: '驱动来源', driverInstalled: '系统中已有的驱动', driverPpd: '本地 PPD 文件', driverUrl: '下载驱动包',
    driverFilter: '筛选', driverPick: '驱动', loadingDrivers: '正在读取驱动列表…',
    driversCount: function (n) { return '共 ' + n + ' 个驱动'; }, readAgain: '重新读取',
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
    startOver: '再装一台', gotoPrinters: '查看打印机', stepsLabel: '安装步骤',
    checkingReach: function (a) { return '正在检查能否连上盒子 ' + a + '…'; },
    boxNoAnswerAt: function (a) { return '盒子 ' + a + ' 没有应答。请确认盒子已通电并接入网络，地址和打印端口正确。'; },
    goOnAnyway: '仍然继续', runImport: '读取 PPD 文件',
    nameExists: function (n) { return '已经有一台名为“' + n + '”的打印机。请选择替换它，或换一个名称。'; },
    replacePrinter: '替换它', useFreeName: function (n) { return '改用“' + n + '”'; },
    cancelRun: '取消安装', cancelling: '当前步骤完成后停止…', runCancelled: '安装已取消，后面的步骤没有执行。',
    undoRun: '撤销本次安装', undoing: '正在撤销…',
    undone: '已撤销：本次创建的打印机和端口已删除，默认打印机已恢复原样。', undoFailed: '撤销没有全部完成：',
    closeGuardText: '正在安装打印机。现在关闭，安装会停在一半。', closeGuardStay: '继续安装', closeGuardLeave: '仍然关闭',
    stNotRun: '未执行', stCancelled: '已取消', stepAnnounce: function (l, s) { return l + '：' + s; },
    installDoneDefault: '打印机已安装好，并已设为默认打印机。', installDoneNoTest: '打印机已安装好（没有打印测试页）。',
    testNotSent: '打印机已安装，但测试页还没有送到打印机。',
    jobBusy: '打印机正在打印其他任务，测试页在排队等待。', jobHanded: '测试页已交给打印服务（这个版本的助手无法确认是否已送到打印机）。',
    jobSent: '测试页已发送到打印机。', jobProcessing: '正在把测试页发送到打印机…',
    jobQueued: '测试页在排队等待。', jobBehind: function (n) { return '测试页排在其他 ' + n + ' 个任务后面。'; },
    jobHeld: '测试页被挂起了，不会自动打印。请在打印机页恢复，或重新打印。',
    jobPaused: '打印机已暂停，测试页在等待。请在打印机页点“恢复联机”。',
    jobStopped: '打印服务停止了这台打印机，测试页在等待。请在打印机页点“恢复联机”后重试。',
    jobCanceled: '测试页被取消了。请重试。', jobAborted: '打印服务无法打印测试页。请检查驱动后重试。',
    jobBoxSilent: function (a) { return '盒子 ' + a + ' 没有应答。请确认盒子已通电并接入网络，地址正确。测试页留在队列中，盒子能连上后会打印。'; },
    detailsLabel: '详情：',
    // printers
    printersHelp: '本机已安装的打印机。', refresh: '刷新', loading: '正在读取…',
    noPrinters: '还没有安装打印机。', colPrinter: '打印机', colPort: '端口', colDriver: '驱动',
    makeDefault: '设为默认', testPage: '打印测试页', testImage: '打印测试图片', ownImage: '打印我的图片…',
    remove: '删除', cloneFrom: '复制设置自…', cloneGo: '复制设置', bringOnline: '恢复联机',
    confirmRemove: function (n) { return '确定删除打印机 “' + n + '”？'; }, cancel: '取消', confirm: '确定',
    removed: '已删除', printed: '已发送到打印机。', printHanded: '已交给打印服务（这个版本的助手无法确认是否已送到打印机）。', settingsCopied: '设置已复制', isDefault: '已设为默认',
    spoolerNeeded: '打印服务需要重新启动才能生效。', spoolerDown: '无法读取打印机列表：打印服务可能没有运行。',
    startSpooler: '启动打印服务', restartSpooler: '重启打印服务', spoolerStarted: '打印服务已启动',
    actions: '操作', working: '正在处理…',
    pState_idle: '空闲', pState_printing: '正在打印', pState_stopped: '已暂停', pState: '状态',
    jobsWaiting: function (n) { return n + ' 个任务等待打印'; }, defaultMark: '默认打印机', notAccepting: '不接收新任务',
    r_paused: '已暂停', r_offline: '盒子没有应答', r_connecting: '正在连接盒子', r_timedout: '连接盒子超时',
    r_other: '打印机报告了问题（见详情）',
    removeNamed: function (n) { return '删除 ' + n; }, makeDefaultNamed: function (n) { return '把 ' + n + ' 设为默认'; },
    testPageNamed: function (n) { return '在 ' + n + ' 上打印测试页'; },
    testImageNamed: function (n) { return '在 ' + n + ' 上打印测试图片'; },
    ownImageNamed: function (n) { return '在 ' + n + ' 上打印我的图片'; },
    bringOnlineNamed: function (n) { return '让 ' + n + ' 恢复联机'; },
    cloneNamed: function (n) { return '把所选打印机的设置复制到 ' + n; },
    // agent
    agentHelp: '把盒子的端口映射到本机，在任何地方都能使用盒子。',
    deviceId: '设备号', devicePassword: '盒子密码', localIp: '本机地址', localPort: '本机端口', remotePort: '盒子端口',
    addMapping: '添加映射', start: '启动', stop: '停止', stopAll: '全部停止', mappings: '映射',
    noMappings: '还没有映射。', connState: '连接', deviceState: '设备', pickFree: '选空闲端口',
    traffic: '流量', notHandled: '这个版本的助手还不支持此功能。',
    mappingAdded: '映射已添加', started: '已启动', stopped: '已停止', allStopped: '已全部停止',
    edit: '修改', removeMapping: '删除', removeDevice: '删除这个盒子', retry: '重试', saveMapping: '保存修改',
    cancelEdit: '取消修改', enterPassword: '输入密码',
    editingMapping: function (id) { return '正在修改盒子 ' + id + ' 的映射：请输入盒子密码后保存。'; },
    needPassword: '请输入盒子密码。', mappingSaved: '映射已保存', mappingRemoved: '映射已删除', deviceRemoved: '盒子已删除',
    confirmRemoveMapping: function (m) { return '确定删除映射 ' + m + '？'; },
    confirmRemoveDevice: function (id) { return '确定删除盒子 ' + id + ' 和它的所有映射？'; },
    restoredStarted: '助手重新启动后已自动恢复运行。', restoredStopped: '已恢复上次保存的映射（未运行）。',
    restoredNeedsPassword: '需要重新输入密码：这台电脑没有可用的密码保管服务，或者没有保存过这个盒子的密码，所以助手重新启动后读不到它。请点“输入密码”。',
    stoppedBecause: function (r) { return '已停止：' + r; },
    lastFailed: function (r) { return '上次连接失败：' + r + ' 下一次连接会重试。'; },
    agentWorking: '正常工作', agentStartedState: '正在运行', agentNotStarted: '未启动',
    passwordKept: '密码保存在系统的密码保管服务中。', passwordNotKept: '密码没有保存在本机：助手重新启动后需要重新输入。',
    startNamed: function (id) { return '启动 ' + id; }, stopNamed: function (id) { return '停止 ' + id; },
    retryNamed: function (id) { return '重试启动 ' + id; }, editNamed: function (m) { return '修改映射 ' + m; },
    removeMappingNamed: function (m) { return '删除映射 ' + m; },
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
    toolInstallState: '安装', toolRunState: '运行', toolMappingsStopped: '运行中，映射已停止',
    toolAlreadyRunning: '远程工具已经在运行，没有再启动一份。', toolMappingsStoppedSaid: '已让远程工具停止它的映射。',
    toolInstall: '下载并安装', toolReinstall: '重新下载安装', toolDownloading: '正在下载安装程序…', toolInstalling: '正在安装…',
    toolRun: '运行', toolStop: '停止映射', toolConfig: '为盒子配置', remark: '备注', webPort: '网页端口',
    portMap: '端口映射（盒子端口:本机端口，逗号分隔）', useCompress: '压缩传输', disableP2P: '不用 P2P',
    applyConfig: '写入配置', readConfig: '读取配置', configSaved: '配置已写入', configEmpty: '还没有配置文件。',
    badPortMap: '端口映射的格式应为 9100:19100,80:10080。',
    // about
    aboutHelp: '本机与助手的信息。', system: '系统', systemString: '平台', toolVersion: '助手版本', toolType: '助手类型',
    machineGUID: '机器标识', language: '界面语言', updates: '更新', updatesText: '助手每次启动时自动检查更新。',
    log: '日志', follow: '自动刷新', copyLog: '复制日志', logLabel: '助手的日志',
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
    boxAnswers: 'The box answers', boxSilent: 'The box did not answer. Check that it is powered on and connected.',
    opening: 'Opening the browser…',
    opened: function (u) { return 'The browser was asked to open ' + u + '. If nothing opened, copy the address into a browser.'; },
    stepBox: 'Box', stepDriver: 'Driver', stepName: 'Name', stepRun: 'Install',
    chooseBox: 'Choose the box the printer is connected to, or type its address.', typeAddress: 'Box address',
    rawPort: 'Print port', noBoxesYet: 'No box found yet.', searchAgain: 'Search again', next: 'Next', back: 'Back',
    driverHow: 'Driver from', driverInstalled: 'Drivers on this computer', driverPpd: 'A PPD file',
    driverUrl: 'Download a driver package', driverFilter: 'Filter', driverPick: 'Driver',
    loadingDrivers: 'Reading the driver list…',
    driversCount: function (n) { return n === 1 ? '1 driver' : n + ' drivers'; }, readAgain: 'Read again',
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
    startOver: 'Install another', gotoPrinters: 'Show printers', stepsLabel: 'Installation steps',
    checkingReach: function (a) { return 'Checking that the box at ' + a + ' answers…'; },
    boxNoAnswerAt: function (a) { return 'The box at ' + a + ' does not answer. Check that it is powered on and connected, and that the address and print port are right.'; },
    goOnAnyway: 'Go on anyway', runImport: 'Read the PPD file',
    nameExists: function (n) { return 'A printer named “' + n + '” exists already. Replace it, or choose another name.'; },
    replacePrinter: 'Replace it', useFreeName: function (n) { return 'Use “' + n + '”'; },
    cancelRun: 'Cancel the install', cancelling: 'Stopping after the current step…',
    runCancelled: 'The install was cancelled; the steps after it did not run.',
    undoRun: 'Undo this install', undoing: 'Undoing…',
    undone: 'Undone: the printer and port this install created are removed, and the default printer is as it was.',
    undoFailed: 'The undo did not finish: ',
    closeGuardText: 'A printer is being installed. Closing now leaves the install half done.',
    closeGuardStay: 'Keep installing', closeGuardLeave: 'Close anyway',
    stNotRun: 'Not run', stCancelled: 'Cancelled', stepAnnounce: function (l, s) { return l + ': ' + s; },
    installDoneDefault: 'The printer is installed and is now the default printer.',
    installDoneNoTest: 'The printer is installed (no test page printed).',
    testNotSent: 'The printer is installed, but the test page has not reached the printer yet.',
    jobBusy: 'The printer is printing other jobs; the test page waits its turn.',
    jobHanded: 'The test page was handed to the print service (this version of the assistant cannot confirm it reached the printer).',
    jobSent: 'The test page was sent to the printer.', jobProcessing: 'Sending the test page to the printer…',
    jobQueued: 'The test page waits in the queue.',
    jobBehind: function (n) { return 'The test page waits behind ' + n + (n === 1 ? ' other job.' : ' other jobs.'); },
    jobHeld: 'The test page is held and will not print by itself. Release it on the printers page, or print again.',
    jobPaused: 'The printer is paused; the test page waits. Choose "Bring online" on the printers page.',
    jobStopped: 'The print service stopped this printer; the test page waits. Choose "Bring online" on the printers page, then retry.',
    jobCanceled: 'The test page was cancelled. Retry.', jobAborted: 'The print service could not print the test page. Check the driver and retry.',
    jobBoxSilent: function (a) { return 'The box at ' + a + ' does not answer. Check that it is powered on and connected and that the address is right. The test page stays in the queue and prints once the box can be reached.'; },
    detailsLabel: 'Details: ',
    printersHelp: 'Printers installed on this computer.', refresh: 'Refresh', loading: 'Reading…',
    noPrinters: 'No printer installed yet.', colPrinter: 'Printer', colPort: 'Port', colDriver: 'Driver',
    makeDefault: 'Make default', testPage: 'Print test page', testImage: 'Print test picture', ownImage: 'Print my picture…',
    remove: 'Remove', cloneFrom: 'Copy settings from…', cloneGo: 'Copy settings', bringOnline: 'Bring online',
    confirmRemove: function (n) { return 'Remove the printer “' + n + '”?'; }, cancel: 'Cancel', confirm: 'OK',
    removed: 'Removed', printed: 'Sent to the printer.',
    printHanded: 'Handed to the print service (this version of the assistant cannot confirm it reached the printer).', settingsCopied: 'Settings copied', isDefault: 'Now the default',
    spoolerNeeded: 'The print service needs a restart for this to take effect.',
    spoolerDown: 'The printer list cannot be read: the print service may not be running.',
    startSpooler: 'Start the print service', restartSpooler: 'Restart the print service',
    spoolerStarted: 'The print service is running', actions: 'Actions', working: 'Working…',
    pState_idle: 'Idle', pState_printing: 'Printing', pState_stopped: 'Paused', pState: 'State',
    jobsWaiting: function (n) { return n === 1 ? '1 job waiting' : n + ' jobs waiting'; }, defaultMark: 'Default printer',
    notAccepting: 'Not accepting jobs',
    r_paused: 'paused', r_offline: 'the box does not answer', r_connecting: 'connecting to the box',
    r_timedout: 'the box timed out', r_other: 'the printer reports a problem (see details)',
    removeNamed: function (n) { return 'Remove ' + n; }, makeDefaultNamed: function (n) { return 'Make ' + n + ' the default'; },
    testPageNamed: function (n) { return 'Print a test page on ' + n; },
    testImageNamed: function (n) { return 'Print a test picture on ' + n; },
    ownImageNamed: function (n) { return 'Print my picture on ' + n; },
    bringOnlineNamed: function (n) { return 'Bring ' + n + ' online'; },
    cloneNamed: function (n) { return 'Copy the chosen printer\'s settings to ' + n; },
    agentHelp: 'Map the box\'s ports to this computer and use the box from anywhere.',
    deviceId: 'Device id', devicePassword: 'Box password', localIp: 'Local address', localPort: 'Local port',
    remotePort: 'Box port', addMapping: 'Add mapping', start: 'Start', stop: 'Stop', stopAll: 'Stop all',
    mappings: 'Mappings', noMappings: 'No mapping yet.', connState: 'Connection', deviceState: 'Device',
    pickFree: 'Pick a free port', traffic: 'Traffic',
    notHandled: 'This version of the assistant does not offer this yet.', mappingAdded: 'Mapping added',
    started: 'Started', stopped: 'Stopped', allStopped: 'All stopped',
    edit: 'Edit', removeMapping: 'Remove', removeDevice: 'Remove this box', retry: 'Retry', saveMapping: 'Save changes',
    cancelEdit: 'Cancel editing', enterPassword: 'Enter password',
    editingMapping: function (id) { return 'Editing a mapping of box ' + id + ': type the box password, then save.'; },
    needPassword: 'Type the box password.', mappingSaved: 'Mapping saved', mappingRemoved: 'Mapping removed',
    deviceRemoved: 'Box removed',
    confirmRemoveMapping: function (m) { return 'Remove the mapping ' + m + '?'; },
    confirmRemoveDevice: function (id) { return 'Remove the box ' + id + ' and all its mappings?'; },
    restoredStarted: 'Started again after the assistant restarted.', restoredStopped: 'Restored from the saved mappings (not running).',
    restoredNeedsPassword: 'The password is needed again: this computer has no password store the assistant can use, or none was saved for this box, so it could not be read after the restart. Choose "Enter password".',
    stoppedBecause: function (r) { return 'Stopped: ' + r; },
    lastFailed: function (r) { return 'Last connection failed: ' + r + ' The next connection will try again.'; },
    agentWorking: 'Working', agentStartedState: 'Running', agentNotStarted: 'Not started',
    passwordKept: 'The password is kept in the desktop\'s password store.',
    passwordNotKept: 'The password is not kept on this computer: it is asked for again after a restart.',
    startNamed: function (id) { return 'Start ' + id; }, stopNamed: function (id) { return 'Stop ' + id; },
    retryNamed: function (id) { return 'Retry starting ' + id; }, editNamed: function (m) { return 'Edit mapping ' + m; },
    removeMappingNamed: function (m) { return 'Remove mapping ' + m; },
    s_: 'Not started', s_starting: 'Starting', s_started: 'Started', s_stopping: 'Stopping', s_stopped: 'Stopped',
    s_pending: 'Pending', s_ok: 'OK', s_portInUse: 'Local port already in use', s_portCopyFail: 'Forwarding broke off',
    s_boxAccountErr: 'Device id not registered', s_boxDnsResolveFail: 'Name resolution failed',
    s_connBrokerFail: 'Cannot reach the relay server', s_connBoxFail: 'Handshake with the box failed',
    s_boxOfflineNotExist: 'Box offline or unknown', s_boxPasswordErr: 'Wrong box password', s_boxBanned: 'Box banned',
    s_portInvalid: 'The box refused this port', s_boxNonRemote: 'The box does not support remote access',
    s_unknownErr: 'Unknown error',
    toolHelp: 'The remote tool is a separate mapping program that can start with the computer.',
    toolInstalled: 'Installed', toolMissing: 'Not installed', toolPath: 'Location', toolRunning: 'Running',
    toolNotRunning: 'Not running', toolInstallState: 'Installation', toolRunState: 'State',
    toolMappingsStopped: 'Running, its mappings stopped',
    toolAlreadyRunning: 'The remote tool is already running; no second copy was started.',
    toolMappingsStoppedSaid: 'The remote tool was told to stop its mappings.', toolInstall: 'Download and install', toolReinstall: 'Download and reinstall', toolDownloading: 'Downloading the installer…',
    toolInstalling: 'Installing…', toolRun: 'Run', toolStop: 'Stop its mappings', toolConfig: 'Configure for a box',
    remark: 'Note', webPort: 'Web port', portMap: 'Port mappings (box port:local port, comma separated)',
    useCompress: 'Compress traffic', disableP2P: 'No P2P', applyConfig: 'Save configuration',
    readConfig: 'Read configuration', configSaved: 'Configuration saved', configEmpty: 'No configuration file yet.',
    badPortMap: 'Port mappings look like 9100:19100,80:10080.',
    aboutHelp: 'Facts about this computer and the assistant.', system: 'System', systemString: 'Platform',
    toolVersion: 'Assistant version', toolType: 'Assistant type', machineGUID: 'Machine id', language: 'Language',
    updates: 'Updates', updatesText: 'The assistant looks for updates each time it starts.', log: 'Log',
    follow: 'Refresh automatically', copyLog: 'Copy log', logLabel: 'The assistant\'s log',
    failed: 'Failed: ', hostNoAnswer: 'The assistant did not answer in time.',
    noHost: 'This page is not running inside the assistant.'
  };

  var params = new URLSearchParams(location.search);
  var lang = params.get('lang') === 'en' ? 'en' : 'zh';
  var table = lang === 'en' ? en : zh;
  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  var listeners = [];

  function t(key) {
    var v = table[key];
    if (v === undefined) v = zh[key];
    if (v === undefined) return key;
    return typeof v === 'function' ? v.apply(null, Array.prototype.slice.call(arguments, 1)) : v;
  }

  // The sentence for a failed host call, in the page's language (errors.js
  // holds the table; the raw text goes to a details line, see app.fail).
  function hostError(err) { return errors.explain(err).text; }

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

  // The address of this page in language l (the host reads lang=en).
  function urlFor(l) {
    var p = new URLSearchParams(location.search);
    if (l === 'en') p.set('lang', 'en');
    else p.delete('lang');
    var q = p.toString();
    return location.pathname + (q ? '?' + q : '') + location.hash;
  }
  function otherLanguageUrl() { return urlFor(lang === 'en' ? 'zh' : 'en'); }

  // Switches the language in place: the page keeps what it holds (a running
  // install among it), and each page redraws its own texts.
  function setLang(l) {
    lang = l === 'en' ? 'en' : 'zh';
    table = lang === 'en' ? en : zh;
    window.i18n.lang = lang;
    document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
    if (history.replaceState) history.replaceState(null, '', urlFor(lang));
    apply();
    listeners.forEach(function (fn) { fn(lang); });
  }
  function onChange(fn) { listeners.push(fn); }

  window.i18n = {lang: lang, t: t, hostError: hostError, apply: apply, otherLanguageUrl: otherLanguageUrl, setLang: setLang,
    onChange: onChange};
  window.t = t;
})();
