// What became of a print job, in words, from the job state the print rows
// answer ({jobId, jobState, reasons, printerState, printerReasons,
// printerMessage}). "Sent" is said only when the print service reports the
// job completed; a job still waiting says why, and the box is said not to
// answer only for the print service's own reasons for that.
(function () {
  'use strict';
  var SILENT = ['connecting-to-device', 'offline', 'timed-out'];
  var SILENT_FOR_MS = 5000;   // a silent reason seen this long means the box does not answer
  var FOLLOW_FOR_MS = 60000;  // then the job is left waiting and the page says why
  var POLL_MS = 1000;

  // "offline-report" -> "offline"
  function base(reason) { return String(reason || '').replace(/-(report|warning|error)$/, ''); }
  function has(list, word) {
    return (Array.isArray(list) ? list : []).some(function (r) { return base(r) === word; });
  }
  function silentNow(d) {
    return SILENT.some(function (w) { return has(d.printerReasons, w) || has(d.reasons, w); });
  }

  // -> {final, ok, text}; final: the job will not change by itself.
  function describe(d, addr) {
    var s = d.jobState;
    if (s === 'completed') return {final: true, ok: true, text: t('jobSent')};
    if (s === 'canceled') return {final: true, ok: false, text: t('jobCanceled')};
    if (s === 'aborted') return {final: true, ok: false, text: t('jobAborted')};
    if (s === 'held' || has(d.reasons, 'job-hold-until-specified')) return {final: true, ok: false, text: t('jobHeld')};
    if (silentNow(d)) return {final: false, ok: false, silent: true, text: t('jobBoxSilent', addr)};
    if (d.printerState === 'stopped' || s === 'stopped' || has(d.reasons, 'printer-stopped'))
      return {final: false, ok: false, text: has(d.printerReasons, 'paused') ? t('jobPaused') : t('jobStopped')};
    if (s === 'processing') return {final: false, ok: false, text: t('jobProcessing')};
    if (d.printerState === 'printing') return {final: false, ok: false, text: t('jobBusy')};
    return {final: false, ok: false, text: t('jobQueued')};
  }

  // Follows a job from the first answer until it is final, the box has
  // stayed silent for a while, or the follow time is over. onUpdate gets
  // each description; stop() true ends the follow early (a cancel).
  // Resolves {ok, text, silent, data}.
  function follow(printerName, first, addr, onUpdate, stop) {
    var began = Date.now();
    var silentSince = 0;
    return new Promise(function (resolve) {
      function look(d) {
        var r = describe(d, addr);
        if (onUpdate) onUpdate(r);
        if (r.silent) silentSince = silentSince || Date.now(); else silentSince = 0;
        if (r.final) return resolve({ok: r.ok, text: r.text, data: d});
        if (r.silent && Date.now() - silentSince >= SILENT_FOR_MS) return resolve({ok: false, silent: true, text: r.text, data: d});
        if (Date.now() - began >= FOLLOW_FOR_MS || (stop && stop())) return resolve({ok: false, text: r.text, data: d});
        setTimeout(function () {
          host.call('getJobState', {printerName: printerName, jobId: d.jobId}, 10000).then(look, function (e) {
            // A host without the row: what the first answer said stands.
            resolve({ok: false, text: r.text, data: d, error: e});
          });
        }, POLL_MS);
      }
      look(first);
    });
  }

  // The answer of printTestPage or printTestImage: a job state, or (older
  // hosts) nothing, which only says the print service took the job.
  function isJob(data) { return !!data && typeof data === 'object' && data.jobState !== undefined; }

  window.jobs = {describe: describe, follow: follow, isJob: isJob, silentNow: silentNow};
})();
