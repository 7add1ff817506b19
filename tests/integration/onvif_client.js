// An ONVIF client (the npm package "onvif") against the camera: discovery by
// Probe, then the device service with WS-Security digests.
// Environment: ONVIF_NPM (folder with node_modules/onvif), CAM_IP, CAM_PORT,
// ADMIN_PASSWORD; MODE=probe, device or found (discover the camera without
// knowing its address, then connect to the address its ProbeMatch names;
// CAM_IP is then the address it must name, NOT_IP one it must not).
'use strict';
const path = require('path');
const onvif = require(path.join(process.env.ONVIF_NPM, 'node_modules', 'onvif'));

let failed = 0;
function check(name, ok, detail) {
	console.log((ok ? 'ok: ' : 'FAILED: ') + name + (ok ? '' : '  ' + String(detail).slice(0, 1500)));
	if (!ok) failed++;
}

function call(cam, method, ...args) {
	return new Promise((resolve) => {
		cam[method](...args, (err, data, xml) => resolve({err, data, xml}));
	});
}

async function probe() {
	const ip = process.env.CAM_IP, port = process.env.CAM_PORT;
	let found = null;
	for (let attempt = 0; attempt < 10 && !found; attempt++) {
		const res = await new Promise((resolve) => {
			onvif.Discovery.probe({timeout: 3000, resolve: false}, (err, list) => resolve(list || []));
		});
		found = res.find((m) => JSON.stringify(m).includes('http://' + ip + ':' + port + '/onvif/device_service'));
	}
	check('Discovery.probe finds the camera with its XAddrs', !!found, 'no ProbeMatch');
	const text = JSON.stringify(found || {});
	check('the ProbeMatch names a NetworkVideoTransmitter and the endpoint uuid',
		text.includes('NetworkVideoTransmitter') && /urn:uuid:1e5fb2fd-3988-4b4e-8809-[0-9A-F]{12}/.test(text), text);
	check('the ProbeMatch carries the ONVIF scopes', text.includes('onvif://www.onvif.org/type/Network_Video_Transmitter'),
		text);
}

async function device() {
	const opts = {hostname: process.env.CAM_IP, port: Number(process.env.CAM_PORT), username: 'admin',
		password: process.env.ADMIN_PASSWORD, autoconnect: false, timeout: 15000};
	const cam = new onvif.Cam(opts);
	let r = await call(cam, 'getSystemDateAndTime');
	// The camera's clock need not be set: the client keeps the offset for its digests.
	check('getSystemDateAndTime', !r.err && r.data instanceof Date && r.data.getUTCFullYear() >= 2000, r.err || r.data);
	r = await call(cam, 'getCapabilities');
	check('getCapabilities', !r.err && r.data && r.data.device && /\/onvif$/.test(r.data.device.XAddr),
		r.err || JSON.stringify(r.data));
	r = await call(cam, 'getServices', true);
	check('getServices answers with a SOAP fault (not offered)', !!r.err, JSON.stringify(r.data));
	r = await call(cam, 'getDeviceInformation');
	check('getDeviceInformation', !r.err && r.data && r.data.serialNumber && r.data.manufacturer && r.data.model,
		r.err || JSON.stringify(r.data));
	r = await call(cam, 'getHostname');
	check('getHostname', !r.err && r.data && typeof r.data.name === 'string', r.err || JSON.stringify(r.data));
	r = await call(cam, 'getNTP');
	check('getNTP', !r.err && r.data && r.data.fromDHCP === false, r.err || JSON.stringify(r.data));
	r = await call(cam, 'setDNS', {fromDHCP: false, searchDomain: ['cam.test'],
		DNSManual: [{type: 'IPv4', IPv4Address: '10.53.0.7'}, {type: 'IPv4', IPv4Address: '10.53.0.8'}]});
	check('setDNS with two servers and a search domain', !r.err, r.err);
	r = await call(cam, 'getDNS');
	const dns = JSON.stringify(r.data || {});
	check('getDNS reports the servers without line ends', !r.err && dns.includes('"10.53.0.7"') && dns.includes('"10.53.0.8"')
		&& dns.includes('cam.test'), r.err || dns);
	r = await call(cam, 'setDNS', {fromDHCP: false, DNSManual: [{type: 'IPv4', IPv4Address: '10.53.0.7\nnameserver 6.6.6.6'}]});
	check('setDNS refuses an address with a line break', !!r.err && /IPv4 address is invalid/.test(String(r.err)), r.err);
	r = await call(cam, 'getNetworkInterfaces');
	const ni = JSON.stringify(r.data || {});
	check('getNetworkInterfaces', !r.err && ni.includes(process.env.CAM_IP) && ni.includes('eth0'), r.err || ni);
	r = await call(cam, 'getScopes');
	check('getScopes', !r.err && Array.isArray(r.data) && r.data.some((s) => /Network_Video_Transmitter/.test(s.scopeItem)),
		r.err || JSON.stringify(r.data));
	r = await call(cam, 'createUsers', [{username: 'npmop', password: 'npmpass1', userLevel: 'Operator'}]);
	check('createUsers', !r.err, r.err);
	r = await call(cam, 'getUsers');
	check('getUsers lists the new operator', !r.err && JSON.stringify(r.data).includes('npmop'), r.err || JSON.stringify(r.data));
	r = await call(cam, 'setUsers', [{username: 'npmop', password: 'npmpass2', userLevel: 'User'}]);
	check('setUsers', !r.err, r.err);
	const op = new onvif.Cam(Object.assign({}, opts, {username: 'npmop', password: 'npmpass2'}));
	await call(op, 'getSystemDateAndTime');
	await call(op, 'getCapabilities'); // the client takes its service addresses from here
	r = await call(op, 'getDeviceInformation');
	check('the changed user reads the device information', !r.err, r.err);
	r = await call(op, 'createUsers', [{username: 'npmx', password: 'npmpass3', userLevel: 'User'}]);
	check('a User may not create users', !!r.err && /not authorized/i.test(String(r.err)), String(r.err) + ' ' + r.xml);
	r = await call(cam, 'deleteUsers', ['npmop']);
	check('deleteUsers', !r.err, r.err);
	const wrong = new onvif.Cam(Object.assign({}, opts, {password: 'wrong-password'}));
	await call(wrong, 'getSystemDateAndTime');
	r = await call(wrong, 'getDeviceInformation');
	check('a wrong password gets NotAuthorized', !!r.err && /not authorized/i.test(String(r.err)), r.err);
}

async function found() {
	let cams = [];
	for (let attempt = 0; attempt < 10 && !cams.length; attempt++) {
		cams = await new Promise((resolve) => {
			onvif.Discovery.probe({timeout: 3000, resolve: true}, (err, list) => resolve(list || []));
		});
	}
	check('Discovery.probe finds one camera', cams.length === 1, cams.length);
	if (!cams.length) return;
	const host = cams[0].hostname, port = Number(cams[0].port);
	check('the ProbeMatch names the address the camera has', host === process.env.CAM_IP &&
		port === Number(process.env.CAM_PORT), host + ':' + port);
	check('the ProbeMatch does not name the stored static address', host !== process.env.NOT_IP, host);
	const cam = new onvif.Cam({hostname: host, port: port, username: 'admin', password: process.env.ADMIN_PASSWORD,
		autoconnect: false, timeout: 15000});
	let r = await call(cam, 'getSystemDateAndTime');
	check('connect to the address found: getSystemDateAndTime', !r.err && r.data instanceof Date, r.err || r.data);
	r = await call(cam, 'getCapabilities');
	check('getCapabilities at the address found', !r.err && r.data && r.data.device &&
		r.data.device.XAddr === 'http://' + host + ':' + port + '/onvif', r.err || JSON.stringify(r.data));
	r = await call(cam, 'getNetworkInterfaces');
	const ni = JSON.stringify(r.data || {});
	check('getNetworkInterfaces reports the address from DHCP', !r.err && ni.includes('"' + host + '"') &&
		!ni.includes(process.env.NOT_IP), r.err || ni);
}

(async () => {
	if (process.env.MODE === 'probe') await probe();
	else if (process.env.MODE === 'found') await found();
	else await device();
	console.log(failed + ' failed');
	process.exit(failed ? 1 : 0);
})();
