-- The catalogue of recorded lessons, recorders, site settings and the audit log.
-- Times are DATETIME(3) in the host's zone: a plain DATETIME would round milliseconds away.

CREATE TABLE courses (
  id BIGINT NOT NULL AUTO_INCREMENT,
  sn VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  grade VARCHAR(255) NOT NULL DEFAULT '',
  teacher_sn VARCHAR(64) NOT NULL DEFAULT '',
  teacher_name VARCHAR(255) NOT NULL DEFAULT '',
  json_path VARCHAR(1024) NOT NULL DEFAULT '',
  duration BIGINT NOT NULL DEFAULT 0,
  state INT NOT NULL DEFAULT 0,
  started_at DATETIME(3) NOT NULL,
  medias_count INT NOT NULL DEFAULT 0,
  media_duration BIGINT NOT NULL DEFAULT 0,
  live_id VARCHAR(255) NOT NULL DEFAULT '',
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  record_sn VARCHAR(64) NOT NULL DEFAULT '',
  space_id BIGINT NOT NULL DEFAULT 0,
  space_name VARCHAR(255) NOT NULL DEFAULT '',
  classroom VARCHAR(255) NOT NULL DEFAULT '',
  status INT NOT NULL DEFAULT 0,
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_courses_sn (sn),
  KEY idx_courses_state_started_at (state, started_at),
  KEY idx_courses_teacher_sn (teacher_sn),
  KEY idx_courses_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE medias (
  id BIGINT NOT NULL AUTO_INCREMENT,
  course_sn VARCHAR(64) NOT NULL DEFAULT '',
  channel VARCHAR(255) NOT NULL DEFAULT '',
  path VARCHAR(1024) NOT NULL DEFAULT '',
  size BIGINT NOT NULL DEFAULT 0,
  duration BIGINT NOT NULL DEFAULT 0,
  cover VARCHAR(1024) NOT NULL DEFAULT '',
  started_at DATETIME(3) NOT NULL,
  status TINYINT NOT NULL DEFAULT 0,
  failed_reason VARCHAR(1024) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_medias_course_sn (course_sn),
  KEY idx_medias_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- status is set only by the upsert of a finished upload, to this default.
CREATE TABLE uploads (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fsid VARCHAR(64) NOT NULL DEFAULT '',
  net_path VARCHAR(1024) NOT NULL DEFAULT '',
  media_id BIGINT NOT NULL DEFAULT 0,
  user_id BIGINT NOT NULL DEFAULT 0,
  status INT NOT NULL DEFAULT 0,
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_uploads_media_id_user_id (media_id, user_id),
  KEY idx_uploads_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- sn has no unique key, yet no number is handed out twice: a second already taken gives
-- the next one.
CREATE TABLE records (
  id BIGINT NOT NULL AUTO_INCREMENT,
  sn VARCHAR(64) NOT NULL DEFAULT '',
  teacher_sn VARCHAR(64) NOT NULL DEFAULT '',
  teacher_name VARCHAR(255) NOT NULL DEFAULT '',
  course_name VARCHAR(255) NOT NULL DEFAULT '',
  space_id BIGINT NOT NULL DEFAULT 0,
  space_name VARCHAR(255) NOT NULL DEFAULT '',
  used_at DATETIME(3) NULL,
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_records_sn (sn),
  KEY idx_records_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- deleted_at here is a plain column: devices are really deleted.
CREATE TABLE devices (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  ip VARCHAR(64) NOT NULL DEFAULT '',
  position VARCHAR(255) NOT NULL DEFAULT '',
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  username VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_devices_device_id_ip (device_id, ip),
  KEY idx_devices_ip (ip)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE basics (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  logo VARCHAR(1024) NOT NULL DEFAULT '',
  watermark VARCHAR(4096) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_basics_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- TEXT columns take no default on MySQL 5.7: writers always give them.
CREATE TABLE audit_logs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL DEFAULT 0,
  username VARCHAR(255) NOT NULL DEFAULT '',
  ip VARCHAR(64) NOT NULL DEFAULT '',
  action VARCHAR(255) NOT NULL DEFAULT '',
  description TEXT NOT NULL,
  payload MEDIUMTEXT NOT NULL,
  response MEDIUMTEXT NOT NULL,
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_audit_logs_created_at (created_at),
  KEY idx_audit_logs_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
