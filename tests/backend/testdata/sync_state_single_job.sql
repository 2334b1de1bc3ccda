-- The single-job release: mappings keyed by the Outlook id alone, no job id, no schema version.
CREATE TABLE sync_map (
  outlook_id TEXT PRIMARY KEY,
  google_event_id TEXT NOT NULL,
  outlook_modified TEXT,
  subject TEXT,
  synced_at TEXT NOT NULL
);
CREATE TABLE sync_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  action TEXT NOT NULL,
  subject TEXT,
  detail TEXT
);
INSERT INTO sync_map VALUES
  ('101', 'g101', 'Monday, January 5, 2026 at 9:00:00 AM', 'Standup', '2026-01-05T09:01:00.123456'),
  ('102_occ_20260106', 'g102', NULL, NULL, '2026-01-05T09:01:00');
INSERT INTO sync_log (timestamp, action, subject, detail) VALUES
  ('2026-01-05T09:01:00', 'created', 'Standup', NULL),
  ('2026-01-05T09:01:01', 'sync_complete', NULL, 'Created 2');
