// The caller's terminal: 80 by 25, its keys to the door and the door's bytes to the screen
// over the WebSocket at /line, and files the door sends by ZMODEM saved as downloads.
'use strict';
(function () {
  // The sixteen colours of a PC's text screen.
  const theme = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55',
    brightYellow: '#ffff55', brightBlue: '#5555ff', brightMagenta: '#ff55ff',
    brightCyan: '#55ffff', brightWhite: '#ffffff',
  };
  const term = new Terminal({ cols: 80, rows: 25, scrollback: 0, theme,
                              fontFamily: 'monospace', fontSize: 16 });
  term.open(document.getElementById('terminal'));
  const status = document.getElementById('status');

  // What the page has done, for whoever drives it (a test reads it).
  // transferring: a ZMODEM session has the line, and keys are not sent.
  const state = { open: false, closed: null, received: [], transfers: 0, transferring: false };
  window.speedgate = { term, state };

  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') +
                           location.host + '/line');
  ws.binaryType = 'arraybuffer';
  const send = bytes => { if (ws.readyState === WebSocket.OPEN) ws.send(bytes); };

  // A ZMODEM session is recognised in what arrives; until then, and after it, the bytes are
  // the terminal's.
  let session = null;
  const sentry = new Zmodem.Sentry({
    to_terminal: octets => term.write(new Uint8Array(octets)),
    sender: octets => send(new Uint8Array(octets)),
    on_retract: () => {},
    on_detect: detection => receive(detection.confirm()),
  });

  function receive(zsession) {
    session = zsession;
    state.transfers++;
    state.transferring = true;
    status.textContent = 'Receiving files...';
    zsession.on('offer', offer => {
      const name = offer.get_details().name;
      status.textContent = 'Receiving ' + name + '...';
      offer.accept().then(payloads => {
        Zmodem.Browser.save_to_disk(payloads, name);
        state.received.push(name);
      });
    });
    zsession.on('session_end', () => {
      session = null;
      state.transferring = false;
      status.textContent = state.received.length ? 'Saved: ' + state.received.join(', ') : '';
    });
    zsession.start();
  }

  ws.onopen = () => { state.open = true; term.focus(); };
  ws.onmessage = event => {
    try {
      sentry.consume(new Uint8Array(event.data));
    } catch (e) {
      // A broken transfer: the session is given up and the line is the terminal's again.
      status.textContent = 'The transfer failed: ' + e.message;
      if (session) { try { session.abort(); } catch (_) {} session = null; }
      state.transferring = false;
    }
  };
  ws.onclose = event => {
    state.open = false;
    state.closed = { code: event.code, reason: event.reason };
    const why = event.reason || 'The line is closed.';
    status.textContent = why;
    term.write('\r\n\x1b[0m' + why + '\r\n');
  };

  // Keys go to the door as the terminal encodes them (UTF-8); not while a transfer has the
  // line, where they would break into its packets.
  const encoder = new TextEncoder();
  term.onData(data => { if (!session) send(encoder.encode(data)); });
  term.onBinary(data => { if (!session) send(Uint8Array.from(data, c => c.charCodeAt(0))); });
})();
