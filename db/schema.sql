-- The terminal database as clock, stavlo, the tools and the attendance
-- rules use it.  Conventions: integer key id; deleted 0 = live, else the
-- UTC second of the soft delete; pc 2 = changed at the terminal (on
-- clocking: 0 not collected, 1 collected); tstamp = UTC second of the last
-- terminal change.  Declared types are INTEGER or TEXT only: the database
-- library picks its row slots from them.

-- Settings of this terminal (row 1): terminal columns and service columns.
CREATE TABLE IF NOT EXISTS thisdev (
  id INTEGER PRIMARY KEY,
  initialised INTEGER DEFAULT 0,
  log INTEGER DEFAULT 1,
  idletimeout INTEGER DEFAULT 6000,
  keepclockings INTEGER DEFAULT 365,
  autoreader INTEGER DEFAULT 1,
  maxunknowncards INTEGER DEFAULT 100,
  internettimeonboot INTEGER DEFAULT 1,
  internettimeserver1 TEXT DEFAULT '',
  internettimeserver2 TEXT DEFAULT '',
  internettimeserver3 TEXT DEFAULT '',
  internettimeserver4 TEXT DEFAULT '',
  internettimeserver5 TEXT DEFAULT '',
  internettimeserver6 TEXT DEFAULT '',
  language TEXT DEFAULT '',
  tz_new TEXT DEFAULT '',
  tz_current TEXT DEFAULT '',
  defaultmodel INTEGER DEFAULT 3,
  special INTEGER DEFAULT 0,
  dateformat INTEGER DEFAULT 0,
  defaultseq INTEGER DEFAULT 0,
  strictfpenroll INTEGER DEFAULT 0,
  debug INTEGER DEFAULT 0,
  wlanssid TEXT DEFAULT '',
  wlanpsk TEXT DEFAULT '',
  modem INTEGER DEFAULT 0,
  modemprovider INTEGER DEFAULT 0,
  deleteperiod INTEGER DEFAULT 0,
  ntp INTEGER DEFAULT 0,
  lcdbroadcastline3 TEXT DEFAULT '',
  lcdbroadcastline4 TEXT DEFAULT '',
  lowpowerenabled INTEGER DEFAULT 0,
  lowpowertimeout INTEGER DEFAULT 600,
  domainname TEXT DEFAULT '',
  refreshdb INTEGER DEFAULT 0,
  csvdays INTEGER DEFAULT 0,
  mcr INTEGER DEFAULT 0,
  maxemployees INTEGER DEFAULT 0,
  modemtype INTEGER DEFAULT 0,
  modemcomport INTEGER DEFAULT 0,
  modemphone TEXT DEFAULT '',
  modemsignal INTEGER DEFAULT 0,
  modemmode INTEGER DEFAULT 0,
  modemstime INTEGER DEFAULT 0,
  modembalance TEXT DEFAULT '',
  modembalancea TEXT DEFAULT '',
  modemtime INTEGER DEFAULT 0,
  -- service group
  sip TEXT DEFAULT '127.0.0.1',
  ssip TEXT DEFAULT '',
  cip TEXT DEFAULT '127.0.0.1',
  csip TEXT DEFAULT '',
  sport INTEGER DEFAULT 5123,
  ssport INTEGER DEFAULT 0,
  sson INTEGER DEFAULT 0,
  cport INTEGER DEFAULT 999,
  csport INTEGER DEFAULT 0,
  cson INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 1,
  connectiontimeout INTEGER DEFAULT 5,
  retryclientconnect INTEGER DEFAULT 900,
  waitidealmin INTEGER DEFAULT 5,
  waitmax INTEGER DEFAULT 20,
  countidealmin INTEGER DEFAULT 1,
  countmax INTEGER DEFAULT 10,
  connectioninterval INTEGER DEFAULT 0,
  setip INTEGER DEFAULT 0,
  dhcp INTEGER DEFAULT 0,
  ip TEXT DEFAULT '',
  netmask TEXT DEFAULT '',
  broadcast TEXT DEFAULT '',
  gateway TEXT DEFAULT '',
  nameserver1 TEXT DEFAULT '',
  nameserver2 TEXT DEFAULT '',
  nameserver3 TEXT DEFAULT '',
  nameserver4 TEXT DEFAULT '',
  proxy TEXT DEFAULT '',
  quietconnection INTEGER DEFAULT 0,
  keepalivetime INTEGER DEFAULT 0,
  keepaliveinterval INTEGER DEFAULT 0,
  keepaliveprobes INTEGER DEFAULT 0,
  defaultemppass TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
INSERT OR IGNORE INTO thisdev (id) VALUES (1);

-- Device information and statistics (row 1).
CREATE TABLE IF NOT EXISTS _info (
  id INTEGER PRIMARY KEY,
  skelvaneversion INTEGER DEFAULT 0,
  stavloversion INTEGER DEFAULT 0,
  serial INTEGER DEFAULT 0,
  sreb INTEGER DEFAULT 0,
  scrc INTEGER DEFAULT 0,
  sres INTEGER DEFAULT 0,
  sdt_count INTEGER DEFAULT 0,
  sdt_reb INTEGER DEFAULT 0,
  sdt_485 INTEGER DEFAULT 0,
  sdt_crc INTEGER DEFAULT 0,
  sdt_res INTEGER DEFAULT 0,
  sdt_r INTEGER DEFAULT 0,
  std INTEGER DEFAULT 0,
  sgd INTEGER DEFAULT 0,
  diskspacetotal INTEGER DEFAULT 0,
  diskspaceleft INTEGER DEFAULT 0,
  diskspaceperc INTEGER DEFAULT 0
);
INSERT OR IGNORE INTO _info (id) VALUES (1);

-- Display size of each daughterboard model.
CREATE TABLE IF NOT EXISTS model (
  id INTEGER PRIMARY KEY,
  desc TEXT DEFAULT '',
  lcdwidth INTEGER DEFAULT 20,
  lcdheight INTEGER DEFAULT 4,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Settings and reader rules of one daughterboard, keyed by its serial.
-- Defaults are the values a board without a row gets.
CREATE TABLE IF NOT EXISTS daughter (
  id INTEGER PRIMARY KEY,
  serial INTEGER UNIQUE,
  model INTEGER DEFAULT 3,
  desc TEXT DEFAULT '',
  quiet INTEGER DEFAULT 0,
  defaultnoaccess INTEGER DEFAULT 0,
  defaultpayroll INTEGER DEFAULT 0,
  locked INTEGER DEFAULT 0,
  defaulttimezone INTEGER DEFAULT 0,
  overridetimezone INTEGER DEFAULT 0,
  timezoneoninonly INTEGER DEFAULT 0,
  comportf1 INTEGER DEFAULT -1,
  tyf1 INTEGER DEFAULT 0,
  comportf2 INTEGER DEFAULT -1,
  tyf2 INTEGER DEFAULT 0,
  cam1 INTEGER DEFAULT -1,
  cam1brightness INTEGER DEFAULT -1,
  cam1control INTEGER DEFAULT 0,
  cam1size INTEGER DEFAULT 0,
  fpthreshold1 INTEGER DEFAULT 0,
  fpthreshold2 INTEGER DEFAULT 0,
  seclevel1 INTEGER DEFAULT 0,
  seclevel2 INTEGER DEFAULT 0,
  fprepeattime1 INTEGER DEFAULT 5,
  fprepeattime2 INTEGER DEFAULT 5,
  optionsf1 INTEGER DEFAULT 0,
  optionsf2 INTEGER DEFAULT 0,
  noduplicatesf1 INTEGER DEFAULT 1,
  noduplicatesf2 INTEGER DEFAULT 1,
  minfpqf1 INTEGER DEFAULT 0,
  minfpqf2 INTEGER DEFAULT 0,
  verifyretriesf1 INTEGER DEFAULT 0,
  verifyretriesf2 INTEGER DEFAULT 0,
  jobclocklineno INTEGER DEFAULT 0,
  doorfeedback INTEGER DEFAULT 0,
  doortimeoutms1 INTEGER DEFAULT 0,
  doortimeoutms2 INTEGER DEFAULT 0,
  doortimeoutms3 INTEGER DEFAULT 0,
  dininvert INTEGER DEFAULT 0,
  randomcheck INTEGER DEFAULT 0,
  randomchecktotal INTEGER DEFAULT 0,
  checktime INTEGER DEFAULT 0,
  rcrelay INTEGER DEFAULT 0,
  rcrelayms INTEGER DEFAULT 0,
  ty1 INTEGER DEFAULT -1,
  ty2 INTEGER DEFAULT -1,
  ty3 INTEGER DEFAULT -1,
  rdms INTEGER DEFAULT 0,
  ae1 INTEGER DEFAULT 4, in1 INTEGER DEFAULT 1, out1 INTEGER DEFAULT 0, da1 INTEGER DEFAULT 1,
  inrb1 INTEGER DEFAULT 0, outrb1 INTEGER DEFAULT 0, inarb1 INTEGER DEFAULT 0, outarb1 INTEGER DEFAULT 0,
  ca1 INTEGER DEFAULT 0, pa1 INTEGER DEFAULT 0, td1 INTEGER DEFAULT 3,
  ae2 INTEGER DEFAULT 4, in2 INTEGER DEFAULT 1, out2 INTEGER DEFAULT 0, da2 INTEGER DEFAULT 1,
  inrb2 INTEGER DEFAULT 0, outrb2 INTEGER DEFAULT 0, inarb2 INTEGER DEFAULT 0, outarb2 INTEGER DEFAULT 0,
  ca2 INTEGER DEFAULT 0, pa2 INTEGER DEFAULT 0, td2 INTEGER DEFAULT 3,
  ae3 INTEGER DEFAULT 4, in3 INTEGER DEFAULT 1, out3 INTEGER DEFAULT 0, da3 INTEGER DEFAULT 1,
  inrb3 INTEGER DEFAULT 0, outrb3 INTEGER DEFAULT 0, inarb3 INTEGER DEFAULT 0, outarb3 INTEGER DEFAULT 0,
  ca3 INTEGER DEFAULT 0, pa3 INTEGER DEFAULT 0, td3 INTEGER DEFAULT 3,
  aef1 INTEGER DEFAULT 4, inf1 INTEGER DEFAULT 1, outf1 INTEGER DEFAULT 0, daf1 INTEGER DEFAULT 1,
  inrbf1 INTEGER DEFAULT 0, outrbf1 INTEGER DEFAULT 0, inarbf1 INTEGER DEFAULT 0, outarbf1 INTEGER DEFAULT 0,
  caf1 INTEGER DEFAULT 0, paf1 INTEGER DEFAULT 0, tdf1 INTEGER DEFAULT 3,
  aef2 INTEGER DEFAULT 4, inf2 INTEGER DEFAULT 1, outf2 INTEGER DEFAULT 0, daf2 INTEGER DEFAULT 1,
  inrbf2 INTEGER DEFAULT 0, outrbf2 INTEGER DEFAULT 0, inarbf2 INTEGER DEFAULT 0, outarbf2 INTEGER DEFAULT 0,
  caf2 INTEGER DEFAULT 0, paf2 INTEGER DEFAULT 0, tdf2 INTEGER DEFAULT 3,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Bus address, pairing state and bus statistics of each board seen.
CREATE TABLE IF NOT EXISTS _daughterinfo (
  id INTEGER PRIMARY KEY,
  serial INTEGER UNIQUE,
  addr INTEGER DEFAULT 0,
  rcode INTEGER DEFAULT 0,
  addrdt INTEGER DEFAULT 0,
  sd_reb INTEGER DEFAULT 0,
  sd_485 INTEGER DEFAULT 0,
  sd_crc INTEGER DEFAULT 0,
  sd_res INTEGER DEFAULT 0,
  sd_resto INTEGER DEFAULT 0,
  sr1_errs INTEGER DEFAULT 0,
  sr2_errs INTEGER DEFAULT 0,
  sr3_errs INTEGER DEFAULT 0,
  sdt INTEGER DEFAULT 0
);

-- Employees, keyed by the employee number text en.
CREATE TABLE IF NOT EXISTS emp (
  id INTEGER PRIMARY KEY,
  en TEXT UNIQUE,
  enint INTEGER DEFAULT 0,
  dn TEXT DEFAULT '',
  fn TEXT DEFAULT '',
  ln TEXT DEFAULT '',
  su INTEGER DEFAULT 0,
  admin INTEGER DEFAULT 0,
  pass TEXT DEFAULT '',
  deptid INTEGER DEFAULT 0,
  asu TEXT DEFAULT '',
  carea INTEGER DEFAULT 0,
  cstat INTEGER DEFAULT 0,
  careatime INTEGER DEFAULT 0,
  cstattime INTEGER DEFAULT 0,
  exdate INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS emp_enint on emp(enint);

-- Cards with their holder and fingerprint template, keyed by lcn.
CREATE TABLE IF NOT EXISTS card (
  id INTEGER PRIMARY KEY,
  lcn INTEGER UNIQUE,
  ecn INTEGER DEFAULT 0,
  scn TEXT DEFAULT '',
  en TEXT DEFAULT '',
  cnv INTEGER DEFAULT 0,
  seqid INTEGER DEFAULT 0,
  fpsec INTEGER DEFAULT 0,
  asu TEXT DEFAULT '',
  fp TEXT DEFAULT '',
  fpl INTEGER DEFAULT 0,
  fpf INTEGER DEFAULT 0,
  fpcrc INTEGER DEFAULT 0,
  enrolq INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS card_en on card(en);
CREATE INDEX IF NOT EXISTS card_deleted on card(deleted);

-- Cards presented and not found: a bounded queue for the PC.
CREATE TABLE IF NOT EXISTS unknowncard (
  id INTEGER PRIMARY KEY,
  lcn INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Clockings and information events (t, ot local seconds; gd = UTC - local).
CREATE TABLE IF NOT EXISTS clocking (
  id INTEGER PRIMARY KEY,
  pc INTEGER DEFAULT 0,
  pr INTEGER DEFAULT 0,
  t INTEGER DEFAULT 0,
  ot INTEGER DEFAULT 0,
  gd INTEGER DEFAULT 0,
  en TEXT DEFAULT '',
  ty INTEGER DEFAULT 0,
  ds INTEGER DEFAULT 0,
  r INTEGER DEFAULT 0,
  aid INTEGER DEFAULT -1,
  stat INTEGER DEFAULT 2,
  cn INTEGER DEFAULT 0,
  scn TEXT DEFAULT '',
  del INTEGER DEFAULT 0,
  dt1 INTEGER DEFAULT 0,
  dt2 TEXT DEFAULT '',
  tstamp INTEGER DEFAULT 0,
  fpq INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS clocking_en_t on clocking(en, t);
CREATE INDEX IF NOT EXISTS clocking_pc on clocking(pc);
-- A card's latest row (random search; of rows stamped in the same second the
-- first written, as without the index) and the old rows (retention).
CREATE INDEX IF NOT EXISTS clocking_scn_tstamp on clocking(scn, tstamp, id desc);
CREATE INDEX IF NOT EXISTS clocking_cn_tstamp on clocking(cn, tstamp, id desc);
CREATE INDEX IF NOT EXISTS clocking_t on clocking(t);
CREATE INDEX IF NOT EXISTS clocking_pc_t on clocking(pc, t);

-- Timed events run by the schedule machine.
CREATE TABLE IF NOT EXISTS schedule (
  id INTEGER PRIMARY KEY,
  seconds INTEGER DEFAULT 0,
  mon INTEGER DEFAULT 0,
  tue INTEGER DEFAULT 0,
  wed INTEGER DEFAULT 0,
  thu INTEGER DEFAULT 0,
  fri INTEGER DEFAULT 0,
  sat INTEGER DEFAULT 0,
  sun INTEGER DEFAULT 0,
  _nextdue INTEGER DEFAULT 0,
  seqid INTEGER DEFAULT 0,
  dserial INTEGER DEFAULT 0,
  si1 INTEGER DEFAULT 0,
  si2 INTEGER DEFAULT 0,
  ss1 TEXT DEFAULT '',
  ss2 TEXT DEFAULT '',
  ss3 TEXT DEFAULT '',
  ss4 TEXT DEFAULT '',
  desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Housekeeping chores: row 1 old-data check, row 2 external watchdog pulse.
CREATE TABLE IF NOT EXISTS chore (
  id INTEGER PRIMARY KEY,
  olddatatime INTEGER DEFAULT 0,
  checkolddatainterval INTEGER DEFAULT 0
);

-- Access areas (anti-passback and pathing).
CREATE TABLE IF NOT EXISTS area (
  id INTEGER PRIMARY KEY,
  desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Access time zones: start and end second of the local day per weekday.
CREATE TABLE IF NOT EXISTS timezone (
  id INTEGER PRIMARY KEY,
  setid INTEGER DEFAULT 0,
  num INTEGER DEFAULT 0,
  monstart INTEGER DEFAULT 0, monend INTEGER DEFAULT 0,
  tuestart INTEGER DEFAULT 0, tueend INTEGER DEFAULT 0,
  wedstart INTEGER DEFAULT 0, wedend INTEGER DEFAULT 0,
  thustart INTEGER DEFAULT 0, thuend INTEGER DEFAULT 0,
  fristart INTEGER DEFAULT 0, friend INTEGER DEFAULT 0,
  satstart INTEGER DEFAULT 0, satend INTEGER DEFAULT 0,
  sunstart INTEGER DEFAULT 0, sunend INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Names of the access time-zone sets.
CREATE TABLE IF NOT EXISTS timezoneset (
  id INTEGER PRIMARY KEY,
  desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Access rights of an employee, at every board (serial 0) or at one.
CREATE TABLE IF NOT EXISTS empaccess (
  id INTEGER PRIMARY KEY,
  en TEXT DEFAULT '',
  serial INTEGER DEFAULT 0,
  access INTEGER DEFAULT 1,
  accessout INTEGER DEFAULT 1,
  payroll INTEGER DEFAULT -1,
  timezoneid INTEGER DEFAULT 0,
  pathing INTEGER DEFAULT -1,
  lockdoor INTEGER DEFAULT 0,
  opendoor INTEGER DEFAULT 1,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS empaccess_en on empaccess(en);

-- Menu categories per language and terminal model.
CREATE TABLE IF NOT EXISTS menucat (
  id INTEGER PRIMARY KEY,
  language TEXT DEFAULT '',
  model INTEGER DEFAULT 0,
  catno INTEGER DEFAULT 0,
  desc TEXT DEFAULT '',
  disabled INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS menucat_catkey on menucat(language,model,catno);

-- Menu items of a category; seqid is the sequence the item starts.
CREATE TABLE IF NOT EXISTS menuitem (
  id INTEGER PRIMARY KEY,
  language TEXT DEFAULT '',
  model INTEGER DEFAULT 0,
  catno INTEGER DEFAULT 0,
  itemno INTEGER DEFAULT 0,
  desc TEXT DEFAULT '',
  seqid INTEGER DEFAULT 0,
  disabled INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS menuitem_catitemkey on menuitem(language,model,catno,itemno);

-- Stored byte-code sequences in readable form; id is the sequence number.
CREATE TABLE IF NOT EXISTS seq (
  id INTEGER PRIMARY KEY,
  name TEXT DEFAULT '',
  source TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Jobs of the job clock; id is the job number typed on the keypad.
CREATE TABLE IF NOT EXISTS job (
  id INTEGER PRIMARY KEY,
  desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Tools of the tool clock, found by the number of their tag.
CREATE TABLE IF NOT EXISTS tools (
  id INTEGER PRIMARY KEY,
  tagno INTEGER DEFAULT 0,
  desc TEXT DEFAULT '',
  status INTEGER DEFAULT 0,
  quality INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS tools_tagno on tools(tagno);

-- Departments; emp.deptid refers to id.
CREATE TABLE IF NOT EXISTS dept (
  id INTEGER PRIMARY KEY,
  desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Peer terminals of the site.
CREATE TABLE IF NOT EXISTS otherdev (
  id INTEGER PRIMARY KEY,
  serial INTEGER DEFAULT 0,
  ip TEXT DEFAULT '',
  port INTEGER DEFAULT 5123,
  mcr INTEGER DEFAULT 1,
  lastcomm INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Outgoing SMS queue, read by a sender outside the system.
CREATE TABLE IF NOT EXISTS sms (
  id INTEGER PRIMARY KEY,
  message TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  sendat INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Messages the PC leaves for an employee, shown at clocking.
CREATE TABLE IF NOT EXISTS empmessage (
  id INTEGER PRIMARY KEY,
  toemp TEXT DEFAULT '',
  message TEXT DEFAULT '',
  messageguid TEXT DEFAULT '',
  allowaccess INTEGER DEFAULT 1,
  allowclocking INTEGER DEFAULT 1,
  acknowledged INTEGER DEFAULT 0,
  datevisible INTEGER DEFAULT 0,
  dateexp INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS empmessage_toemp on empmessage(toemp);

-- What happened to each employee message (3 shown, 4 acknowledged, ...).
CREATE TABLE IF NOT EXISTS empmessagelog (
  id INTEGER PRIMARY KEY,
  messageguid TEXT DEFAULT '',
  datetime INTEGER DEFAULT 0,
  action INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Global attendance rules (one live row); defaults are the no-row values.
CREATE TABLE IF NOT EXISTS gloproc (
  id INTEGER PRIMARY KEY,
  autoproc INTEGER DEFAULT 0,
  balancing INTEGER DEFAULT 1,
  rounding INTEGER DEFAULT 15,
  extracat INTEGER DEFAULT 1,
  normalcat INTEGER DEFAULT 0,
  overtimecat INTEGER DEFAULT 3,
  satcat INTEGER DEFAULT 4,
  suncat INTEGER DEFAULT 5,
  holidaycat INTEGER DEFAULT 6,
  variancecat INTEGER DEFAULT 9,
  overtime2cat INTEGER DEFAULT 10,
  sunday TEXT DEFAULT 'Sunday',
  monday TEXT DEFAULT 'Monday',
  tuesday TEXT DEFAULT 'Tuesday',
  wednesday TEXT DEFAULT 'Wednesday',
  thursday TEXT DEFAULT 'Thursday',
  friday TEXT DEFAULT 'Friday',
  saturday TEXT DEFAULT 'Saturday',
  lastdate INTEGER DEFAULT 0,
  autoendday INTEGER DEFAULT 1,
  runningtotals INTEGER DEFAULT 0,
  threshold1 INTEGER DEFAULT 0,
  threshold2 INTEGER DEFAULT 0,
  threshold3 INTEGER DEFAULT 0,
  threshold4 INTEGER DEFAULT 0,
  threshold5 INTEGER DEFAULT 0,
  threshold6 INTEGER DEFAULT 0,
  threshold7 INTEGER DEFAULT 0,
  threshold8 INTEGER DEFAULT 0,
  threshold9 INTEGER DEFAULT 0,
  threshold10 INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Weekly shift rules of one employee (seconds from the day start).
CREATE TABLE IF NOT EXISTS empproc (
  id INTEGER PRIMARY KEY,
  en TEXT DEFAULT '',
  monstart INTEGER DEFAULT 0, monend INTEGER DEFAULT 86400, monlunch INTEGER DEFAULT 0,
  monexpected INTEGER DEFAULT 0, monotmax INTEGER DEFAULT 86400,
  tuestart INTEGER DEFAULT 0, tueend INTEGER DEFAULT 86400, tuelunch INTEGER DEFAULT 0,
  tueexpected INTEGER DEFAULT 0, tueotmax INTEGER DEFAULT 86400,
  wedstart INTEGER DEFAULT 0, wedend INTEGER DEFAULT 86400, wedlunch INTEGER DEFAULT 0,
  wedexpected INTEGER DEFAULT 0, wedotmax INTEGER DEFAULT 86400,
  thustart INTEGER DEFAULT 0, thuend INTEGER DEFAULT 86400, thulunch INTEGER DEFAULT 0,
  thuexpected INTEGER DEFAULT 0, thuotmax INTEGER DEFAULT 86400,
  fristart INTEGER DEFAULT 0, friend INTEGER DEFAULT 86400, frilunch INTEGER DEFAULT 0,
  friexpected INTEGER DEFAULT 0, friotmax INTEGER DEFAULT 86400,
  satstart INTEGER DEFAULT 0, satend INTEGER DEFAULT 86400, satlunch INTEGER DEFAULT 0,
  satexpected INTEGER DEFAULT 0, satotmax INTEGER DEFAULT 86400,
  sunstart INTEGER DEFAULT 0, sunend INTEGER DEFAULT 86400, sunlunch INTEGER DEFAULT 0,
  sunexpected INTEGER DEFAULT 0, sunotmax INTEGER DEFAULT 86400,
  balancing INTEGER DEFAULT 0,
  runningtotals INTEGER DEFAULT 0,
  autoendday INTEGER DEFAULT 0,
  rounding INTEGER DEFAULT -1,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS empproc_en on empproc(en);

-- Holidays (date = local midnight of the day).
CREATE TABLE IF NOT EXISTS holiday (
  id INTEGER PRIMARY KEY,
  date INTEGER DEFAULT 0,
  desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Kinds of leave and the hour category they credit.
CREATE TABLE IF NOT EXISTS leavetype (
  id INTEGER PRIMARY KEY,
  desc TEXT DEFAULT '',
  paid INTEGER DEFAULT 0,
  flexi INTEGER DEFAULT 0,
  cat INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);

-- Leave of an employee (local seconds).
CREATE TABLE IF NOT EXISTS leave (
  id INTEGER PRIMARY KEY,
  en TEXT DEFAULT '',
  fromdate INTEGER DEFAULT 0,
  todate INTEGER DEFAULT 0,
  partial INTEGER DEFAULT 100,
  type INTEGER DEFAULT 0,
  processed INTEGER DEFAULT 0,
  sdel INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS leave_en on leave(en);

-- Worked hours: one row per employee and local day, seconds per category.
CREATE TABLE IF NOT EXISTS hour (
  id INTEGER PRIMARY KEY,
  processed INTEGER DEFAULT 0,
  en TEXT DEFAULT '',
  date INTEGER DEFAULT 0,
  desc TEXT DEFAULT '',
  hours1 INTEGER DEFAULT 0,
  hours2 INTEGER DEFAULT 0,
  hours3 INTEGER DEFAULT 0,
  hours4 INTEGER DEFAULT 0,
  hours5 INTEGER DEFAULT 0,
  hours6 INTEGER DEFAULT 0,
  hours7 INTEGER DEFAULT 0,
  hours8 INTEGER DEFAULT 0,
  hours9 INTEGER DEFAULT 0,
  hours10 INTEGER DEFAULT 0,
  lunch INTEGER DEFAULT 0,
  orlunch INTEGER DEFAULT -1,
  clockings TEXT DEFAULT '',
  awol INTEGER DEFAULT 0,
  expected TEXT DEFAULT '',
  runningtotal INTEGER DEFAULT 0,
  orhours9 INTEGER DEFAULT -1,
  orrunningtotal INTEGER DEFAULT -1,
  deleted INTEGER DEFAULT 0,
  pc INTEGER DEFAULT 0,
  tstamp INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS hour_en_date on hour(en, date);
CREATE INDEX IF NOT EXISTS hour_date on hour(date);

-- Lookup tables kept by the PC software (purged like the others).
CREATE TABLE IF NOT EXISTS branch (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS brand (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS cat (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS center (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS company (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS emptype (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS payroll (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS payscale (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS workgroup (
  id INTEGER PRIMARY KEY, desc TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0, pc INTEGER DEFAULT 0, tstamp INTEGER DEFAULT 0);

-- Waiting work of the attendance rules: the clocking queue and dirty hour rows.
CREATE INDEX IF NOT EXISTS clocking_pr on clocking(pr);
CREATE INDEX IF NOT EXISTS hour_processed on hour(processed);
