// The one table of what the host's answers mean to the user. Every known
// answer (a row's msg, a worker code, an agent state code) maps to a
// sentence in both languages that names the cause and what to do. An answer
// not in the table gets a general sentence, and its raw text goes only into
// the details line. Nothing raw is shown in the sentence itself.
(function () {
  'use strict';

  // key -> [zh, en]; a function takes the match's captured part.
  var TEXT = {
    noHost: ['这个页面不在助手中运行，无法操作本机。请从助手中打开。',
      'This page is not running inside the assistant, so it cannot act on this computer. Open it from the assistant.'],
    noAnswer: ['助手没有及时应答。请重试；如果一直这样，请重新打开助手。',
      'The assistant did not answer in time. Try again; if it keeps happening, restart the assistant.'],
    unhandled: ['这个版本的助手还不支持此功能。请更新助手。',
      'This version of the assistant does not offer this yet. Update the assistant.'],
    promptCancelled: ['管理员授权窗口被关闭了。请重试，并在弹出的窗口中输入密码。',
      'The administrator prompt was closed. Try again and enter your password in the prompt.'],
    notAuthorised: ['系统没有授予管理员权限。请用可以管理本机的账户重试，或请管理员帮忙。',
      'The system did not grant administrator rights. Try again with an account that may administer this computer, or ask its administrator.'],
    workerStart: ['无法启动管理进程。请重试；如果一直这样，请重新打开助手。',
      'The administrator process could not start. Try again; if it keeps happening, restart the assistant.'],
    workerNotReady: ['管理进程没有准备好。请稍后重试。', 'The administrator process was not ready. Try again in a moment.'],
    workerTimeout: ['管理进程没有及时应答。请重试。', 'The administrator process did not answer in time. Try again.'],
    workerFailed: ['管理进程执行这一步时失败了。请重试；原因见详情和日志。',
      'The administrator process could not do this step. Try again; the details and the log say why.'],
    // agent: the page's own rows
    alreadyStarted: ['这个盒子的映射已经在运行。要重新启动，请先停止。',
      'This box\'s mappings are already running. Stop them first to start again.'],
    alreadyStopped: ['这个盒子的映射已经停止。', 'This box\'s mappings are already stopped.'],
    agentNotExist: ['助手里没有这个盒子的映射。请重新添加。', 'The assistant has no mapping for this box. Add it again.'],
    agentSetExists: ['这个本机端口已有映射，而盒子正在运行。请先停止该盒子再修改。',
      'This local port already has a mapping and the box is running. Stop the box before changing it.'],
    stopToChangeKey: ['盒子运行时不能更改密码。请先停止该盒子，再保存新密码。',
      'The password cannot change while the box runs. Stop the box first, then save the new password.'],
    tokenNotExist: ['还没有找到这个盒子。请先在“盒子”页查找盒子。', 'This box has not been found yet. Search for boxes first.'],
    // agent state codes (the broker's refusals among them)
    portInUse: ['本机端口已被其他程序占用。请换一个本机端口（可点“选空闲端口”）。',
      'The local port is taken by another program. Choose another local port ("Pick a free port").'],
    portCopyFail: ['转发中途断开了。下一次连接会重试；如果一直这样，请检查网络。',
      'Forwarding broke off. The next connection tries again; if it keeps happening, check the network.'],
    boxAccountErr: ['中转服务器不认识这个设备号。请核对盒子上的设备号。',
      'The relay server does not know this device id. Check the device id on the box.'],
    boxDnsResolveFail: ['无法解析中转服务器的地址。请检查本机能否上网。',
      'The relay server\'s name cannot be resolved. Check that this computer is online.'],
    connBrokerFail: ['无法连接中转服务器。请检查网络，稍后重试。',
      'The relay server cannot be reached. Check the network and try again later.'],
    connBoxFail: ['与中转服务器握手失败。请稍后重试。', 'The handshake with the relay server failed. Try again later.'],
    boxOfflineNotExist: ['盒子不在线，或者设备号不存在。请确认盒子已通电联网，并核对设备号。',
      'The box is offline or the device id is unknown. Check that the box is on and online, and check the device id.'],
    boxPasswordErr: ['盒子密码不对。请点“修改”输入正确的密码，然后重试。',
      'The box password is wrong. Choose "Edit", type the right password, then retry.'],
    boxBanned: ['中转服务已停用这个盒子。请联系销售商。', 'The relay service has banned this box. Contact your dealer.'],
    portInvalid: ['盒子拒绝连接这个盒子端口。请核对盒子端口。', 'The box refused this box port. Check the box port.'],
    boxNonRemote: ['这个盒子不支持远程访问。', 'This box does not support remote access.'],
    unknownErr: ['中转服务器拒绝了连接。请稍后重试；原因见详情。',
      'The relay server refused the connection. Try again later; the details say why.'],
    // printing
    printerGone: ['找不到这台打印机，它可能已被删除。请刷新打印机列表。',
      'This printer cannot be found; it may have been removed. Refresh the printer list.'],
    cupsDown: ['无法联系打印服务，它可能没有运行。请启动打印服务后重试。',
      'The print service cannot be reached; it may not be running. Start the print service, then try again.'],
    cupsForbidden: ['打印服务不允许当前用户这样做。请用可以管理打印机的账户重试。',
      'The print service does not let this user do that. Try again with an account that may manage printers.'],
    cupsNotAccepting: ['打印机暂时不接收任务。请在“打印机”页点“恢复联机”。',
      'The printer is not accepting jobs. Choose "Bring online" on the printers page.'],
    cupsOther: ['打印服务拒绝了这一步。请重试；原因见详情。', 'The print service refused this step. Try again; the details say why.'],
    driverNotFound: ['系统中没有所选的驱动。请换一个驱动，或选择 PPD 文件。',
      'The chosen driver is not on this computer. Choose another driver or a PPD file.'],
    driverList: ['无法读取驱动列表：打印服务可能没有运行。请启动打印服务，列表会重新读取。',
      'The driver list cannot be read: the print service may not be running. Start it and the list is read again.'],
    portNotExist: ['找不到打印端口。请重新安装这台打印机。', 'The printer port cannot be found. Install the printer again.'],
    badPortAddress: ['盒子地址或端口不对。请核对后重试。', 'The box address or port is not right. Check them and try again.'],
    notPpd: ['所选文件不是 PPD 驱动文件。请选择 .ppd 或 .ppd.gz 文件。',
      'The chosen file is not a PPD driver file. Choose a .ppd or .ppd.gz file.'],
    ppdNotFile: ['找不到所选的 PPD 文件，或它不是普通文件。请重新选择。',
      'The chosen PPD file is not there or is not a plain file. Choose it again.'],
    ppdTooLarge: ['所选文件太大，不像 PPD 驱动文件。请选择正确的 PPD 文件。',
      'The chosen file is too large for a PPD driver file. Choose the right PPD file.'],
    ppdUnreadable: ['无法读取所选的 PPD 文件。请确认您有权读取它，或把它复制到主文件夹后重选。',
      'The chosen PPD file cannot be read. Make sure you may read it, or copy it to your home folder and choose it again.'],
    ppdNotInPackage: ['驱动包里没有这个 PPD 文件。请核对“驱动包内的 PPD 文件”。',
      'The driver package has no such PPD file. Check "PPD file inside the package".'],
    // downloads and archives
    http404: ['服务器上没有这个驱动包（404）。请核对驱动包地址。',
      'The server has no such driver package (404). Check the package address.'],
    httpStatus: function (n) {
      return ['下载服务器拒绝了请求（' + n + '）。请核对地址，稍后重试。',
        'The download server refused the request (' + n + '). Check the address and try again later.'];
    },
    checksum: ['下载的文件与 MD5 不符，已删除。请核对 MD5 后重新下载。',
      'The downloaded file does not match the MD5; it was deleted. Check the MD5 and download again.'],
    serverUnreachable: ['无法连接下载服务器。请检查网络和地址，稍后重试。',
      'The download server cannot be reached. Check the network and the address, then try again.'],
    certificate: ['下载服务器的证书不受信任，没有下载。请使用可信的 https 地址。',
      'The download server\'s certificate is not trusted; nothing was downloaded. Use a trusted https address.'],
    needHttps: ['驱动包地址需要以 https 开头，或者填写 MD5。', 'The package address must start with https, or give its MD5.'],
    badDriverUrl: ['驱动包地址无效。请填写驱动包地址。', 'The driver package address is not valid. Type the package address.'],
    downloadFailed: ['下载失败，没有留下文件。请检查地址和网络，稍后重试。',
      'The download failed and left no file. Check the address and the network, then try again.'],
    archiveTooLarge: ['驱动包解压后太大，已停止解压。请换一个驱动包。',
      'The driver package unpacks too large; unpacking stopped. Use another package.'],
    archiveBad: ['驱动包无法解压，可能已损坏或不是压缩包。请重新下载或换一个驱动包。',
      'The driver package cannot be unpacked; it may be damaged or not an archive. Download it again or use another.'],
    fileMissing: ['文件不存在。请重新选择。', 'The file does not exist. Choose it again.'],
    badFileName: ['文件名无效。请换一个文件名。', 'The file name is not valid. Use another name.'],
    general: ['操作没有完成。请重试；如果一直这样，请把详情和日志发给技术支持。',
      'It did not work. Try again; if it keeps happening, send the details and the log to support.']
  };

  // Rules in order: the first that matches names the text. `msg` is the
  // host's text; `detail: true` keeps the raw text in the details line
  // (a cause from another program that helps support).
  var CUPS_NOT_FOUND = 1030, CUPS_FORBIDDEN = [1025, 1026, 1027], CUPS_UNAVAILABLE = 1282, CUPS_NOT_ACCEPTING = 1286;
  var RULES = [
    {code: null, test: function (e) { return e.hostMsg === 'no host'; }, key: 'noHost'},
    {code: null, key: 'noAnswer'},
    {exact: 'unhandled call', key: 'unhandled'},
    {code: -2003, key: 'unhandled'},
    {exact: 'administrator prompt cancelled', key: 'promptCancelled'},
    {exact: 'not authorised as administrator', key: 'notAuthorised'},
    {prefix: 'elevation declined', key: 'promptCancelled'},
    {prefix: 'elevation prompt not answered', key: 'promptCancelled'},
    {prefix: 'elevation not authorized', key: 'notAuthorised'},
    {code: -1012, key: 'workerStart', detail: true},
    {prefix: 'fail to start worker', key: 'workerStart', detail: true},
    {code: -2001, key: 'workerNotReady'},
    {code: -2002, key: 'workerTimeout'},
    {code: -1005, key: 'workerFailed', detail: true},
    {exact: 'already start', key: 'alreadyStarted'},
    {exact: 'already stop', key: 'alreadyStopped'},
    {exact: 'AgentSet already exist', key: 'agentSetExists'},
    {exact: 'stop the device to change its password', key: 'stopToChangeKey'},
    {exact: 'device token not exist', key: 'tokenNotExist'},
    {exact: 'password not match', key: 'boxPasswordErr'},
    {exact: 'server id not found', key: 'boxOfflineNotExist'},
    {exact: 'device not found', key: 'boxOfflineNotExist'},
    {exact: '此设备不支持云', key: 'boxNonRemote'},
    {exact: 'The printer or class does not exist.', key: 'printerGone'},
    {exact: 'not exist', test: function (e) { return /agent/i.test(e.cmd || ''); }, key: 'agentNotExist'},
    {exact: 'not exist', key: 'printerGone'},
    {cups: CUPS_NOT_FOUND, key: 'printerGone'},
    {cups: CUPS_UNAVAILABLE, key: 'cupsDown'},
    {cups: CUPS_FORBIDDEN, key: 'cupsForbidden'},
    {cups: CUPS_NOT_ACCEPTING, key: 'cupsNotAccepting'},
    {cups: 'any', key: 'cupsOther', detail: true},
    {prefix: 'driver not found: ', key: 'driverNotFound'},
    {prefix: 'port not exist: ', key: 'portNotExist'},
    {prefix: 'bad port address', key: 'badPortAddress'},
    {prefix: 'ppd: not a file', key: 'ppdNotFile'},
    {prefix: 'ppd: too large', key: 'ppdTooLarge'},
    {prefix: 'ppd: not a PPD file', key: 'notPpd'},
    {prefix: 'ppd: cannot read', key: 'ppdUnreadable'},
    {prefix: 'not a PPD file', key: 'notPpd'},
    {regex: /^driver file .* is not a file inside /, key: 'ppdNotInPackage'},
    {regex: /^driver file .* is not a regular file/, key: 'ppdNotFile'},
    {regex: /^driver file .* is larger than /, key: 'ppdTooLarge'},
    {regex: /^HTTP 404\b/, key: 'http404'},
    {regex: /^HTTP (\d{3})\b/, key: 'httpStatus'},
    {prefix: 'checksum mismatch', key: 'checksum'},
    {prefix: 'md5 mismatch', key: 'checksum'},
    {prefix: 'server unreachable', key: 'serverUnreachable'},
    {prefix: 'certificate not trusted', key: 'certificate'},
    {prefix: 'driver downloads need https or a checksum', key: 'needHttps'},
    {exact: '下载出错, 无效驱动地址', key: 'badDriverUrl'},
    {exact: 'download failed', key: 'downloadFailed'},
    {prefix: 'archive too large', key: 'archiveTooLarge'},
    {prefix: 'archive: ', key: 'archiveBad', detail: true},
    {regex: /Cannot open the file as archive|Can not open the file as archive/, key: 'archiveBad'},
    {exact: '文件不存在', key: 'fileMissing'},
    {prefix: 'invalid file name: ', key: 'badFileName'},
    {exact: 'timeout', key: 'noAnswer'}
  ];

  var STATE_CODES = ['portInUse', 'portCopyFail', 'boxAccountErr', 'boxDnsResolveFail', 'connBrokerFail', 'connBoxFail',
    'boxOfflineNotExist', 'boxPasswordErr', 'boxBanned', 'portInvalid', 'boxNonRemote', 'unknownErr'];

  function lang() { return window.i18n && i18n.lang === 'en' ? 1 : 0; }

  function textOf(key, arg) {
    var v = TEXT[key];
    if (typeof v === 'function') v = v(arg);
    return v[lang()];
  }

  function cupsCode(msg) {
    var m = /^ERROR CODE (\d+): /.exec(msg);
    return m ? Number(m[1]) : null;
  }

  function matches(rule, e, msg) {
    if (rule.code !== undefined && rule.code !== e.code) return null;
    if (rule.test && !rule.test(e)) return null;
    if (rule.exact !== undefined) return msg === rule.exact ? [msg] : null;
    if (rule.prefix !== undefined) return msg.indexOf(rule.prefix) === 0 ? [msg] : null;
    if (rule.regex) return rule.regex.exec(msg);
    if (rule.cups !== undefined) {
      var c = cupsCode(msg);
      if (c === null) return null;
      if (rule.cups === 'any' || rule.cups === c || (Array.isArray(rule.cups) && rule.cups.indexOf(c) >= 0)) return [msg];
      return null;
    }
    return [msg];
  }

  // explain(err) -> {key, text, detail}: err is a failed host call (code,
  // hostMsg, cmd), an Error, or a text.
  function explain(err) {
    if (!err) return {key: '', text: '', detail: ''};
    var e = err;
    if (typeof err === 'string') e = {code: undefined, hostMsg: err};
    else if (err.name !== 'HostError') e = {code: undefined, hostMsg: String(err.message || err)};
    var msg = String(e.hostMsg || '');
    for (var i = 0; i < RULES.length; i++) {
      var m = matches(RULES[i], e, msg);
      if (m) return {key: RULES[i].key, text: textOf(RULES[i].key, m[1]), detail: RULES[i].detail ? msg : ''};
    }
    var raw = msg || (e.code !== undefined && e.code !== null ? 'code ' + e.code : '');
    return {key: 'general', text: textOf('general'), detail: raw};
  }

  // The sentence for an agent state code; null for a state that is no failure.
  function agentState(code) {
    if (STATE_CODES.indexOf(code) < 0) return null;
    return {key: code, text: textOf(code), detail: ''};
  }

  function known(key) { return TEXT.hasOwnProperty(key); }

  window.errors = {explain: explain, agentState: agentState, text: textOf, known: known};
})();
