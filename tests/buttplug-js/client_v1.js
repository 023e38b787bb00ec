// An older generation of the official Buttplug JavaScript client (message version 1) against the
// helper's Buttplug server. Usage: node client_v1.js <port>. Exits 0 when every step passed.
'use strict';
global.WebSocket = require('ws').WebSocket;  // the old client uses the browser's WebSocket
const { ButtplugClient, ButtplugBrowserWebsocketClientConnector } = require('buttplug-v1');

const port = Number(process.argv[2]);
const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms));

async function main() {
  const client = new ButtplugClient('older-js-client');
  const added = new Promise((resolve) => client.addListener('deviceadded', resolve));
  await Promise.race([client.Connect(new ButtplugBrowserWebsocketClientConnector(`ws://127.0.0.1:${port}`)), timeout(10000, 'connect')]);
  console.log(JSON.stringify({ step: 'connected', connected: client.Connected }));

  const device = client.Devices.length > 0 ? client.Devices[0] : await Promise.race([added, timeout(10000, 'device')]);
  console.log(JSON.stringify({ step: 'device', name: device.Name, index: device.Index, messages: device.AllowedMessages }));

  await Promise.race([device.SendVibrateCmd(0.25), timeout(10000, 'vibrate')]);
  console.log(JSON.stringify({ step: 'vibrated' }));

  await client.Disconnect();
  console.log(JSON.stringify({ step: 'done' }));
}

main().then(() => process.exit(0), (e) => {
  console.error('FAILED', e && e.stack ? e.stack : e);
  process.exit(1);
});
