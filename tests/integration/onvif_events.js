// The event service with an ONVIF client (the npm package "onvif"): the
// event properties, a pull point that receives the alarm-output changes
// raised through the web API, and push subscriptions: a loopback consumer of
// this script receives the Notify requests in time while a consumer that
// never accepts sits beside it. The Notify bodies are written to NOTIFY_DIR
// for the schema check of the calling script.
// Environment: ONVIF_NPM, CAM_IP, CAM_PORT, ADMIN_PASSWORD, STALLED_URL, NOTIFY_DIR.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const onvif = require(path.join(process.env.ONVIF_NPM, 'node_modules', 'onvif'));

let failed = 0;
function check(name, ok, detail) {
	console.log((ok ? 'ok: ' : 'FAILED: ') + name + (ok ? '' : '  ' + String(detail).slice(0, 2000)));
	if (!ok) failed++;
}
function call(cam, method, ...args) {
	return new Promise((resolve) => cam[method](...args, (err, data, xml) => resolve({err, data, xml})));
}
// The web API's alarm output (a remote event of the event manager); from
// 127.0.0.2, where the web server asks for the login.
function setAlarm(on) {
	const options = {host: '127.0.0.2', localAddress: '127.0.0.2', port: Number(process.env.CAM_PORT),
		path: '/httpapx/SetState?action=setoutput&OUT_ALARM1=' + (on ? 1 : 0),
		auth: 'admin:' + process.env.ADMIN_PASSWORD};
	return new Promise((resolve) => {
		http.get(options, (res) => {
			let body = '';
			res.on('data', (d) => body += d);
			res.on('end', () => resolve(res.statusCode + ' ' + body.trim()));
		}).on('error', (e) => resolve(String(e)));
	});
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Messages of a pullMessages answer as {topic, source, data} texts.
function messages(data) {
	let list = data && data.notificationMessage;
	if (!list) return [];
	if (!Array.isArray(list)) list = [list];
	return list.map((m) => ({
		topic: m.topic && m.topic._,
		text: JSON.stringify(m.message),
	}));
}

(async () => {
	const opts = {hostname: process.env.CAM_IP, port: Number(process.env.CAM_PORT), username: 'admin',
		password: process.env.ADMIN_PASSWORD, autoconnect: false, timeout: 30000};
	const cam = new onvif.Cam(opts);
	await call(cam, 'getSystemDateAndTime');
	let r = await call(cam, 'getCapabilities');
	check('getCapabilities names the event service', !r.err && cam.uri && cam.uri.events, r.err);

	r = await call(cam, 'getEventProperties');
	const props = r.xml || '';
	check('getEventProperties', !r.err, r.err);
	check('the topic set lists the alarm output under RadiometryAlarm with Source and State',
		/<tns1:RadiometryAlarm[^>]*>.*Name="Source".*Name="State".*<\/tns1:RadiometryAlarm>/s.test(props), props);
	check('the digital input lists InputToken and LogicalState',
		/<tns1:DigitalInput[^>]*>.*Name="InputToken".*Name="LogicalState".*<\/tns1:DigitalInput>/s.test(props), props);

	// Push consumers: the stalled one first, so that its slot comes first.
	const notifies = [];
	const server = http.createServer((req, res) => {
		let body = '';
		req.on('data', (d) => body += d);
		req.on('end', () => {
			notifies.push({at: Date.now(), body, length: Number(req.headers['content-length'])});
			fs.writeFileSync(path.join(process.env.NOTIFY_DIR, 'notify' + notifies.length + '.xml'), body);
			res.writeHead(200, {'Content-Length': 0});
			res.end();
		});
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const stalled = new onvif.Cam(opts);
	await call(stalled, 'getSystemDateAndTime');
	await call(stalled, 'getCapabilities');
	r = await call(stalled, 'subscribe', {url: process.env.STALLED_URL});
	check('subscribe a consumer that never accepts', !r.err, r.err);
	const pusher = new onvif.Cam(opts);
	await call(pusher, 'getSystemDateAndTime');
	await call(pusher, 'getCapabilities');
	r = await call(pusher, 'subscribe', {url: 'http://127.0.0.1:' + server.address().port + '/notify'});
	check('subscribe a loopback consumer', !r.err, r.err);
	r = await call(cam, 'subscribe', {url: 'https://127.0.0.1:' + server.address().port + '/notify'});
	check('subscribe refuses an https consumer', !!r.err, r.xml);

	r = await call(cam, 'createPullPointSubscription');
	check('createPullPointSubscription', !r.err && r.data && r.data.subscriptionReference, r.err);

	// The first report of the output is only recorded; the next ones are changes.
	let a = await setAlarm(true);
	check('alarm output on', /^200 Ok/.test(a), a);
	const offAt = Date.now();
	a = await setAlarm(false);
	check('alarm output off', /^200 Ok/.test(a), a);
	a = await setAlarm(true);
	check('alarm output on again', /^200 Ok/.test(a), a);

	const isOff = (m) => /"Name":"State","Value":"?false/.test(m.text);
	const isOn = (m) => /"Name":"State","Value":"?true/.test(m.text);
	let got = [];
	for (let i = 0; i < 20 && !(got.some(isOff) && got.some(isOn)); i++) {
		r = await call(cam, 'pullMessages', {messageLimit: 10});
		if (r.err) break;
		got = got.concat(messages(r.data));
	}
	check('pullMessages answers', !r.err, r.err);
	const alarm = got.filter((m) => m.topic === 'tns1:VideoSource/tns1:RadiometryAlarm');
	check('the pull point receives the alarm off and on, in order, under the listed topic',
		alarm.length >= 2 && isOff(alarm[alarm.length - 2]) && isOn(alarm[alarm.length - 1]),
		JSON.stringify(got));
	check('the messages carry the listed items',
		alarm.length > 0 && alarm.every((m) => /"Source"/.test(m.text) && /"0_VIDEO_SOURCE"/.test(m.text) && /"State"/.test(m.text) &&
			/Z"/.test(m.text)), JSON.stringify(alarm));

	const offNotify = () => notifies.find((n) => n.body.includes('Name="State" Value="false"'));
	const onAfterOff = () => offNotify() && notifies.slice(notifies.indexOf(offNotify()) + 1)
		.find((n) => n.body.includes('Name="State" Value="true"'));
	for (let i = 0; i < 600 && !onAfterOff(); i++) await sleep(50);
	check('the loopback consumer gets the alarm off and on again', !!onAfterOff(),
		notifies.map((n) => n.body).join('\n'));
	const off = offNotify();
	if (off) {
		check('the Notify arrives within a second of the change beside the stalled consumer',
			off.at - offAt < 1000, off.at - offAt);
		check('Content-Length is the body length', Buffer.byteLength(off.body) === off.length,
			Buffer.byteLength(off.body) + ' ' + off.length);
		check('the Notify carries the alarm topic',
			off.body.includes('>tns1:VideoSource/tns1:RadiometryAlarm</wsnt:Topic>'), off.body);
	}

	const sub = cam.events.subscription;
	r = await call(cam, 'unsubscribe');
	check('unsubscribe the pull point', !r.err, r.err);
	cam.events.subscription = sub;
	r = await call(cam, 'pullMessages', {});
	check('an unsubscribed pull point is gone', !!r.err && /Subscription Manager does not exist/.test(String(r.err) + r.xml),
		String(r.err) + r.xml);
	server.close();
	console.log(failed + ' failed');
	process.exit(failed ? 1 : 0);
})();
