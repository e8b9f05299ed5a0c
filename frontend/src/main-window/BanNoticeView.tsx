import { useEffect, useRef } from 'react';
import { useFocusTrap } from '../components/focusTrap';
import { banRows } from './banLogic';
import { useSettings } from '../settings/SettingsProvider';
import type { BanNotice } from './banLogic';

export function BanNoticeView({ notice, onDismiss, onLogout }: { notice: BanNotice; onDismiss: () => void; onLogout: () => void }) {
  const { t } = useSettings();
  const first = useRef<HTMLButtonElement>(null);
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, true);
  useEffect(() => {
    first.current?.focus();
  }, [notice.ban.id, notice.kind]);
  return (
    <div className="ban-overlay">
      <div ref={card} tabIndex={-1} className={`ban-card ban-${notice.kind}`} role="alertdialog" aria-modal="true" aria-labelledby="ban-title">
        <span className="ban-kicker">{notice.kicker}</span>
        <h2 id="ban-title">{notice.title}</h2>
        <dl className="ban-rows">
          {banRows(notice.ban, t).map((r) => (
            <div className="ban-row" key={r.label}>
              <dt>{r.label}</dt>
              <dd title={r.value}>{r.value}</dd>
            </div>
          ))}
        </dl>
        <div className="ban-actions">
          {notice.dismissible && (
            <button type="button" className="secondary-button" ref={first} onClick={onDismiss}>
              {t('common.close')}
            </button>
          )}
          <button type="button" className="danger-button" ref={notice.dismissible ? undefined : first} onClick={onLogout}>
            {t('ban.logout')}
          </button>
        </div>
      </div>
    </div>
  );
}
