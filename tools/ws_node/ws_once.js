// Opens URL with the npm package ws, sends TEXT once open and prints, one per line, the
// upgrade status and the first message received (or the close code and reason).
//   node ws_once.js URL TEXT
const WebSocket = require('ws');
const [url, text] = process.argv.slice(2);
const ws = new WebSocket(url);
ws.on('upgrade', (response) => console.log(`STATUS ${response.statusCode}`));
ws.on('unexpected-response', (request, response) => {
  console.log(`STATUS ${response.statusCode}`);
  process.exit(0);
});
ws.on('open', () => ws.send(text));
ws.on('message', (data) => {
  console.log(`MSG ${data.toString()}`);
  ws.close(1000);
});
ws.on('close', (code) => process.exit(0));
ws.on('error', (error) => {
  console.log(`ERROR ${error.message}`);
  process.exit(1);
});
setTimeout(() => {
  console.log('TIMEOUT');
  process.exit(1);
}, 15000);
