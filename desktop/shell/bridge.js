// The page side of the bridge to the shell, injected into every page before the page's own scripts
// run. The shell wraps this file in one closure together with Qt's qwebchannel.js, so QWebChannel
// and the window label below are visible here and nowhere else. bridge.d.ts describes what a page
// may rely on; everything else in this file may change.
//
// The shell checks every call itself (origin, window label, grant), so nothing here is a security
// boundary: this file only shapes calls and queues them until the channel is up.

/* global QWebChannel, OSTREL_WINDOW_LABEL */
'use strict';

var native = null;
var queued = [];
var pending = new Map();
var next_call = 1;
var handlers = new Map(); // listener id -> {event, handler}

function send(call) {
  pending.set(call.id, call);
  native.invoke(call.id, call.command, JSON.stringify(call.args === undefined ? {} : call.args));
}

function invoke(command, args) {
  return new Promise(function (resolve, reject) {
    var call = {id: next_call++, command: String(command), args: args, resolve: resolve,
                reject: reject};
    if (native) send(call); else queued.push(call);
  });
}

function answered(id, ok, json) {
  var call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  var value = null;
  try {
    value = json === '' ? null : JSON.parse(json);
  } catch (error) {
    call.reject('the shell answered with invalid JSON');
    return;
  }
  if (ok) call.resolve(value); else call.reject(value);
}

function emitted(event, payload_json) {
  var payload = null;
  try {
    payload = JSON.parse(payload_json);
  } catch (error) {
    return;
  }
  handlers.forEach(function (entry, id) {
    if (entry.event !== event) return;
    try {
      entry.handler({event: event, id: id, payload: payload});
    } catch (error) {
      setTimeout(function () { throw error; });
    }
  });
}

function listen(event, handler) {
  return invoke('plugin:event|listen', {event: String(event)}).then(function (id) {
    handlers.set(id, {event: String(event), handler: handler});
    return function unlisten() {
      if (!handlers.delete(id)) return;
      invoke('plugin:event|unlisten', {event: String(event), id: id}).catch(function () {});
    };
  });
}

var bridge = Object.freeze({
  invoke: invoke,
  event: Object.freeze({
    listen: listen,
    emit: function (event, payload) {
      return invoke('plugin:event|emit', {event: String(event), payload: payload === undefined ? null : payload});
    },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', {target: String(target), event: String(event),
                                             payload: payload === undefined ? null : payload});
    },
  }),
  // The shell's typed events under their binding names, beside event.listen by event name.
  events: Object.freeze({
    supervisionChanged: Object.freeze({
      listen: function (handler) { return listen('supervision-changed', handler); },
    }),
  }),
  app: Object.freeze({
    getName: function () { return invoke('plugin:app|name'); },
    getVersion: function () { return invoke('plugin:app|version'); },
    getIdentifier: function () { return invoke('plugin:app|identifier'); },
  }),
  window: Object.freeze({
    label: OSTREL_WINDOW_LABEL,
    title: function () { return invoke('plugin:window|title'); },
    isMaximized: function () { return invoke('plugin:window|is_maximized'); },
    startDragging: function () { return invoke('plugin:window|start_dragging'); },
    toggleMaximize: function () { return invoke('plugin:window|internal_toggle_maximize'); },
    setBadgeCount: function (count) {
      return invoke('plugin:window|set_badge_count', {count: count === undefined ? null : count});
    },
  }),
  dialog: Object.freeze({
    open: function (options) { return invoke('plugin:dialog|open', {options: options || {}}); },
  }),
  notification: Object.freeze({
    isPermissionGranted: function () { return invoke('plugin:notification|is_permission_granted'); },
    requestPermission: function () { return invoke('plugin:notification|request_permission'); },
    sendNotification: function (options) {
      var record = typeof options === 'string' ? {title: options} : options;
      invoke('plugin:notification|notify', {options: record}).catch(function () {});
    },
  }),
  autostart: Object.freeze({
    isEnabled: function () { return invoke('plugin:autostart|is_enabled'); },
    enable: function () { return invoke('plugin:autostart|enable'); },
    disable: function () { return invoke('plugin:autostart|disable'); },
  }),
  shell: Object.freeze({
    open: function (url) { return invoke('plugin:shell|open', {path: String(url)}); },
  }),
  // The shell checks for and installs its updates itself; pages are refused every one of these.
  updater: Object.freeze({
    check: function () { return invoke('plugin:updater|check'); },
    download: function () { return invoke('plugin:updater|download'); },
    install: function () { return invoke('plugin:updater|install'); },
    downloadAndInstall: function () { return invoke('plugin:updater|download_and_install'); },
  }),
  deepLink: Object.freeze({
    getCurrent: function () { return invoke('plugin:deep-link|get_current'); },
    onOpenUrl: function (handler) {
      return listen('deep-link://new-url', function (event) { handler(event.payload); });
    },
  }),
});

Object.defineProperty(window, '__OSTREL__', {value: bridge, enumerable: false, configurable: false,
                                             writable: false});

// The page's Notification interface, answered by the shell's notifications. Chromium's own would
// ask a permission that the web view never grants.
var notification_permission = 'default';
function ShellNotification(title, options) {
  bridge.notification.sendNotification({title: String(title),
                                        body: options && options.body ? String(options.body) : ''});
}
Object.defineProperty(ShellNotification, 'permission', {get: function () {
  return notification_permission;
}});
ShellNotification.requestPermission = function () {
  return bridge.notification.requestPermission().then(function (state) {
    notification_permission = state;
    return state;
  });
};
Object.defineProperty(window, 'Notification', {value: ShellNotification, configurable: true,
                                               writable: true});

// An element marked data-ostrel-drag-region, and what lies in it but for controls, moves the window;
// a double click maximises or restores.
document.addEventListener('mousedown', function (event) {
  if (event.button !== 0 || !event.target.closest) return;
  if (!event.target.closest('[data-ostrel-drag-region]')) return;
  if (event.target.closest('button, a, input, select, textarea, [contenteditable]')) return;
  event.preventDefault();
  if (event.detail === 2) bridge.window.toggleMaximize(); else bridge.window.startDragging();
}, true);

// A link with target _blank to a web, mail or telephone address opens in the user's own handler.
document.addEventListener('click', function (event) {
  if (event.defaultPrevented || event.button !== 0 || !event.target.closest) return;
  var link = event.target.closest('a');
  if (!link || link.target !== '_blank') return;
  var href = link.href;
  if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
  event.preventDefault();
  bridge.shell.open(href).catch(function () {});
});

new QWebChannel(qt.webChannelTransport, function (channel) {
  native = channel.objects.shell;
  native.answered.connect(answered);
  native.emitted.connect(emitted);
  bridge.notification.isPermissionGranted().then(function (granted) {
    if (granted) notification_permission = 'granted';
  }, function () {});
  queued.splice(0).forEach(send);
});
