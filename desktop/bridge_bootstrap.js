// Runs in the page's main world before any page script, right after Qt's qwebchannel.js: defines
// window.tavrinDesktop, the page's one way to the desktop app, whose presence marks the page as
// running inside it.
(() => {
  if (typeof qt === 'undefined' || !qt.webChannelTransport || window.tavrinDesktop) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  const shell = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.tavrinShell;
      bridge.settled.connect((call, ok, payload) => {
        const waiting = pending.get(call);
        if (!waiting) return;
        pending.delete(call);
        if (ok) waiting.resolve(JSON.parse(payload));
        else waiting.reject(new Error(payload));
      });
      bridge.emitted.connect((event, payload) => {
        for (const handler of listeners.get(event) || []) handler(JSON.parse(payload));
      });
      resolve(bridge);
    });
  });
  const desktop = {
    invoke(command, args) {
      return shell.then((bridge) => new Promise((resolve, reject) => {
        const argumentsJson = String(JSON.stringify(args === undefined ? {} : args));
        const call = nextCall++;
        pending.set(call, { resolve, reject });
        bridge.invoke(call, String(command), argumentsJson);
      }));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const handlers = listeners.get(event);
      const registered = (payload) => handler(payload);
      handlers.add(registered);
      return () => {
        handlers.delete(registered);
      };
    },
  };
  Object.defineProperty(window, 'tavrinDesktop', { value: Object.freeze(desktop) });
})();
